// A small StatusNotifierWatcher with a host, as a desktop that shows tray
// icons over D-Bus offers it, on the session bus it is started on. It writes
// one line to standard output for each event:
//   ready                          the watcher's name is owned
//   registered SERVICE PATH PID    an item registered, from process PID
//   property NAME VALUE            a property of the last item, read once it registered
//   activated                      the last item answered Activate
// and takes one command per line on standard input:
//   activate                       calls Activate(0, 0) on the last item, as a click on its icon
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QStringList>

#include <unistd.h>

#include <cstdio>

namespace {

const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");

void say(const QString& line) {
    std::fputs(qPrintable(line + '\n'), stdout);
    std::fflush(stdout);
}

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList registeredItems() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    void activateLast() {
        if (service_.isEmpty()) return;
        auto call = QDBusMessage::createMethodCall(service_, path_, itemInterface, QStringLiteral("Activate"));
        call << 0 << 0;
        auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
            say(w->isError() ? "error " + w->error().message() : QStringLiteral("activated"));
            w->deleteLater();
        });
    }

public slots:
    // The argument is the item's bus name, or its object path on the
    // caller's connection.
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        const bool isPath = serviceOrPath.startsWith('/');
        service_ = isPath ? message().service() : serviceOrPath;
        path_ = isPath ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
        items_.append(service_ + path_);
        const uint pid = QDBusConnection::sessionBus().interface()->servicePid(service_);
        say("registered " + service_ + ' ' + path_ + ' ' + QString::number(pid));
        emit StatusNotifierItemRegistered(service_ + path_);
        for (const char* name : {"Id", "Title", "Status"}) readProperty(QString::fromLatin1(name));
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    void readProperty(const QString& name) {
        auto call = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                   QStringLiteral("Get"));
        call << itemInterface << name;
        auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [name](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<QDBusVariant> reply = *w;
            if (!reply.isError()) say("property " + name + ' ' + reply.value().variant().toString());
            w->deleteLater();
        });
    }

    QStringList items_;
    QString service_, path_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        say("error " + bus.lastError().message());
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // The test has gone: so does the watcher.
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            if (pending.left(end) == "activate") watcher.activateLast();
    });
    say(QStringLiteral("ready"));
    return app.exec();
}

#include "StatusNotifierWatcherTool.moc"
