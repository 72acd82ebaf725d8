// The app's small services: the single-instance lock, profile files, server
// URLs, notifications over the session bus, brand pictures and symbols.
#include "AppTestSupport.h"

#include "app/core/AppLog.h"
#include "app/ui/BrandAssets.h"
#include "app/ui/Notifications.h"
#include "app/ui/ProfileFile.h"
#include "app/ui/ServerUrl.h"
#include "app/ui/SingleInstanceLock.h"
#include "app/ui/SymbolImages.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace tessaron;
using namespace tessaron::test;

namespace {

// Opens in binary mode so the bytes land unchanged; the temporary stream is flushed and closed at
// the end of the statement, so the file is complete before any read that follows.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

// What a desktop notification service would receive.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Summary and body of each Notify call, in the order the calls arrive over the bus.
    QList<QPair<QString, QString>> received;

public slots:
    // Exported with ExportAllSlots, so this slot answers the interface's Notify method; only
    // summary and body are kept, and the returned id is the running count, 1 for the first call.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout) {
        received.append({summary, body});
        return uint(received.size());
    }
};

// Each private slot is run as one test case, and the data slot feeds openableServerUrls one row at
// a time.
class ServicesTest : public QObject {
    Q_OBJECT

private slots:
    void lockIsExclusiveAndNotInherited() {
        TempDir dir;
        const SingleInstanceLock first = trySingleInstanceLock(dir.path());
        QVERIFY(first.fd >= 0);
        QVERIFY(!first.heldElsewhere);
        // The close-on-exec flag keeps the lock descriptor out of any process started by the app.
        QVERIFY(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC);
        // A second attempt from this same process is refused as well, reported as held elsewhere
        // rather than as a failure.
        const SingleInstanceLock second = trySingleInstanceLock(dir.path());
        QCOMPARE(second.fd, -1);
        QVERIFY(second.heldElsewhere);
        ::close(first.fd);
        // Closing the first descriptor releases the lock, so a fresh attempt succeeds again.
        const SingleInstanceLock third = trySingleInstanceLock(dir.path());
        QVERIFY(third.fd >= 0);
        ::close(third.fd);
    }

    void lockNeverFollowsALink() {
        TempDir dir;
        const std::string target = dir.path() + "/elsewhere";
        // The lock file's name is made a dangling link to a path that does not exist.
        QCOMPARE(::symlink(target.c_str(), (dir.path() + "/com.kestrom.tessaron.app.lock").c_str()), 0);
        const SingleInstanceLock lock = trySingleInstanceLock(dir.path());
        QCOMPARE(lock.fd, -1);
        // Refusing the link is an error, not contention: there is no descriptor and heldElsewhere
        // stays false, and the link's target is never created.
        QVERIFY(!lock.heldElsewhere);
        QVERIFY(::access(target.c_str(), F_OK) != 0);
    }

    void runtimeDirectoryChoice() {
        TempDir dir;
        const std::string runtime = dir.path() + "/run";
        QCOMPARE(::mkdir(runtime.c_str(), 0700), 0);
        const std::string fallback = dir.path() + "/tessaron-" + std::to_string(::getuid());

        // A set, absolute, private directory is returned as given.
        QCOMPARE(userRuntimeDirectory(runtime.c_str(), dir.path()), std::optional<std::string>(runtime));
        // Not private, not absolute, or not set: the private fallback, made 0700.
        const std::string open = dir.path() + "/open";
        QCOMPARE(::mkdir(open.c_str(), 0755), 0);
        ::chmod(open.c_str(), 0755);
        // The first call creates the fallback and the next two get back the same path, so an
        // existing private fallback is accepted.
        for (const char* xdg : {open.c_str(), "run", static_cast<const char*>(nullptr)})
            QCOMPARE(userRuntimeDirectory(xdg, dir.path()), std::optional<std::string>(fallback));
        struct stat info {};
        // lstat checks the entry itself, not anything it might point to.
        QCOMPARE(::lstat(fallback.c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);

        // A fallback entry that is a link (someone else's in a shared
        // directory) is refused.
        TempDir shared;
        const std::string planted = shared.path() + "/tessaron-" + std::to_string(::getuid());
        QCOMPARE(::symlink(runtime.c_str(), planted.c_str()), 0);
        // With no XDG value, the planted link in the shared parent leads to no directory at all.
        QCOMPARE(userRuntimeDirectory(nullptr, shared.path()), std::nullopt);
    }

    void profileFiles() {
        TempDir dir;
        const std::string text = "\xEF\xBB\xBF[Interface]\nPrivateKey = x\n# caf\xC3\xA9\n";
        writeFile(dir.path() + "/My Laptop.conf", text);
        const auto file = readProfileFile(QString::fromStdString(dir.path() + "/My Laptop.conf"));
        QVERIFY(file);
        // The space becomes an underscore and the extension is dropped, so "My Laptop.conf" gives
        // "My_Laptop".
        QCOMPARE(file->profileName, std::string("My_Laptop"));
        // Content is kept byte for byte, including the leading bytes and the non-ASCII comment
        // line.
        QCOMPARE(file->content, text);

        writeFile(dir.path() + "/bad.conf", "[Interface]\n\xC3\x28\n");
        // A file whose bytes are rejected, a missing file and a directory all yield no profile.
        QVERIFY(!readProfileFile(QString::fromStdString(dir.path() + "/bad.conf")));
        QVERIFY(!readProfileFile(QString::fromStdString(dir.path() + "/missing.conf")));
        QVERIFY(!readProfileFile(QString::fromStdString(dir.path())));
    }

    void openableServerUrls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://vpn.example.com/mfa/authorize?code=1" << true;
        // The scheme is matched without regard to case.
        QTest::newRow("upper-case scheme") << "HTTPS://vpn.example.com/x" << true;
        QTest::newRow("http") << "http://vpn.example.com/x" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "x-app://open" << false;
        // Only https with a non-empty host and no space in it is openable; every other row is
        // refused.
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("no scheme") << "vpn.example.com/x" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("space in host") << "https://vpn example.com/" << false;
    }
    void openableServerUrls() {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(isOpenableServerUrl(url), openable);
    }

    void notificationsWithoutAServiceBecomeALogLine() {
        // A session bus is needed, and at this point no notification service is registered on it.
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        AppLogCapture log;
        Notifications notifications;
        notifications.post("New VPN profile", "office is ready to connect.");
        QVERIFY(!notifications.available());
        // With no service, the post is written as a single log line of summary and body instead.
        QCOMPARE(log.lines(), std::vector<std::string>{
                                  "notify (suppressed, unbundled): New VPN profile — office is ready to connect."});
    }

    void notificationsReachTheService() {
        // This notifier posts before any service exists, and that outcome stays with it for the
        // rest of the test.
        Notifications early;
        early.post("before", "the service");

        FakeNotificationService service;
        // A separate named connection owns the fake service, so it can be dropped again at the
        // end.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
        QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        AppLogCapture log;
        Notifications notifications;
        notifications.post("New VPN profile", "office is ready to connect.");
        notifications.post("New VPN profile", "lab is ready to connect.");
        // Delivery over the bus is asynchronous, so the test waits until both calls have arrived,
        // in posting order.
        QVERIFY(eventually([&] { return service.received.size() == 2; }));
        QCOMPARE(service.received[0], (QPair<QString, QString>("New VPN profile", "office is ready to connect.")));
        QCOMPARE(service.received[1], (QPair<QString, QString>("New VPN profile", "lab is ready to connect.")));
        QVERIFY(log.lines().empty());

        // Whether there is a service is found out once per notifier.
        early.post("after", "the service");
        // Capture started after the early post, so this single line is the "after" post, still
        // suppressed even though the service is now there.
        QCOMPARE(log.lines().size(), size_t(1));

        // Releasing the name and connection leaves the bus as later tests expect it.
        bus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-notifications");
    }

    void brandPictures() {
        BrandAssets& shared = BrandAssets::shared();
        QVERIFY(!shared.logoImage().isNull());
        // The caller owns the returned label, held here by unique_ptr.
        std::unique_ptr<QLabel> logo(shared.logo(48));
        QCOMPARE(logo->size(), QSize(48, 48));
        QVERIFY(!BrandAssets::shared().statusIcon(true).isNull());
        QVERIFY(!BrandAssets::shared().statusIcon(false).isNull());
        const QImage connected = shared.statusIcon(true).pixmap(36).toImage();
        const QImage disconnected = shared.statusIcon(false).pixmap(36).toImage();
        // The connected and disconnected icons must differ when drawn at the same size.
        QVERIFY(connected != disconnected);
    }

    void brandStandIns() {
        TempDir empty;
        // Pointing the assets at an empty directory leaves them no picture files to load.
        BrandAssets missing(QString::fromStdString(empty.path()));
        QVERIFY(missing.logoImage().isNull());
        std::unique_ptr<QLabel> logo(missing.logo(48));
        // The shield symbol at 0.9 times 48.
        QCOMPARE(logo->size(), QSize(43, 43));
        QVERIFY(!logo->pixmap().isNull());
        const QIcon icon = missing.statusIcon(true);
        QVERIFY(!icon.isNull());
        // Even without files, the two status icons are drawn differently.
        QVERIFY(icon.pixmap(18).toImage() != missing.statusIcon(false).pixmap(18).toImage());
    }

    void everySymbolDrawsInItsTint() {
        const QColor tint(0, 199, 115);
        // Walks every enum value from 0 through Symbol::shield.
        for (int i = 0; i <= int(Symbol::shield); ++i) {
            const Symbol symbol = Symbol(i);
            const QImage image = symbolPixmap(symbol, tint, 16).toImage();
            // The icon name is the failure message, so a failing symbol can be identified.
            QVERIFY2(!image.isNull(), qPrintable(bootstrapIconName(symbol)));
            bool tinted = false;
            for (int y = 0; y < image.height() && !tinted; ++y)
                for (int x = 0; x < image.width() && !tinted; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // One opaque enough pixel within 2 of the tint on every channel is enough to
                    // pass.
                    tinted = c.alpha() >= 160 && std::abs(c.red() - tint.red()) <= 2 &&
                             std::abs(c.green() - tint.green()) <= 2 && std::abs(c.blue() - tint.blue()) <= 2;
                }
            QVERIFY2(tinted, qPrintable(bootstrapIconName(symbol)));
        }
    }
};

// Creates the application object and runs the test slots; the moc include is needed because
// Q_OBJECT classes are defined in this file.
QTEST_MAIN(ServicesTest)
#include "ServicesTest.moc"
