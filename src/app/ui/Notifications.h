#pragma once
// User notifications through the desktop's notification service on the
// session bus. Without one, a post becomes an app log line.
#include <QDBusConnection>

#include <mutex>

#include "app/core/Notifier.h"

namespace tessaron {

class Notifications : public Notifier {
public:
    // Posts go over connection; by default the session bus.
    Notifications();
    explicit Notifications(QDBusConnection connection);

    void post(const std::string& title, const std::string& body) override;

    // A notification service is running or can be started. Found out once,
    // at the first post.
    bool available();

private:
    QDBusConnection connection_;
    std::once_flag checked_;
    bool available_ = false;
};

} // namespace tessaron
