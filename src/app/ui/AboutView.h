#pragma once
// The About window's content: name, version, the server with its
// reachability as the status had them when the window opened, and the
// button that asks the daemon to send its logs.
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;

namespace tessaron {

class AboutView : public QWidget {
    Q_OBJECT
public:
    AboutView(std::string version, std::optional<std::string> backendUrl, std::optional<bool> reachable,
              std::function<void()> onSendLogs, QWidget* parent = nullptr);

private:
    void sendLogs();

    std::function<void()> onSendLogs_;
    QLabel* sent_;
};

} // namespace tessaron
