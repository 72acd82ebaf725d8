/*
 * Posts desktop notifications by calling Notify on the freedesktop notification service over a
 * D-Bus connection. available() works out once, under a once_flag, whether the service is
 * registered on the bus or listed as one the bus can start. post() sends only when it is, and
 * writes an app log line otherwise.
 */
#include "app/ui/Notifications.h"

#include "app/core/AppLog.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace tessaron {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

Notifications::Notifications() : Notifications(QDBusConnection::sessionBus()) {}

Notifications::Notifications(QDBusConnection connection) : connection_(std::move(connection)) {}

bool Notifications::available() {
    std::call_once(checked_, [this] {
        // Without a bus or its interface, available_ stays false, and the check is never repeated.
        if (!connection_.isConnected() || !connection_.interface()) return;
        if (connection_.interface()->isServiceRegistered(service).value()) {
            available_ = true;
            return;
        }
        // A service the bus starts on the first call counts as well.
        const QDBusMessage list =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
        // A blocking call to the bus daemon; an error reply makes the reply invalid and the
        // service unavailable.
        const QDBusReply<QStringList> names = connection_.call(list);
        available_ = names.isValid() && names.value().contains(service);
    });
    return available_;
}

void Notifications::post(const std::string& title, const std::string& body) {
    if (!available()) {
        appLog("notify (suppressed, unbundled): " + title + " — " + body);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // Notify's arguments in order: app name, id 0 for a new notification rather than a
    // replacement, no icon, summary, body, no actions, no hints, and timeout −1 for the server's
    // default.
    notify << QStringLiteral("Tessaron") << 0u << QString() << QString::fromStdString(title)
           << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
    // Delivered at once; the answer is not waited for.
    connection_.send(notify);
}

} // namespace tessaron
