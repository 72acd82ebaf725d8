// The app shell with a real tray host on a private X server (run through
// x-session.sh), against a scripted daemon.
#include "AppTestSupport.h"

#include "app/ui/AppDelegate.h"
#include "app/ui/PopoverWindow.h"
#include "app/ui/PopupView.h"

#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QtTest>

#include <fstream>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

// Takes the URLs the app hands to the browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Holds every URL handed to the recorder, in the order they came, duplicates included.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this slot by the name "open" given to setUrlHandler, so it must stay
    // a slot taking a QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

// Qt Test calls init before each test function and cleanup after it, so every test starts with a
// new daemon and a freshly launched shell.
class ShellTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedDaemon> daemon;
    std::unique_ptr<AppDelegate> shell;

    // Icons are compared by rendering them at 36 pixels and comparing the images pixel by pixel.
    QImage iconImage(const QIcon& icon) { return icon.pixmap(36).toImage(); }

private slots:
    // Every test here expects the tray icon; without a tray host the shell would open its own
    // window instead.
    void initTestCase() { QVERIFY(QSystemTrayIcon::isSystemTrayAvailable()); }

    void init() {
        daemon = std::make_unique<ScriptedDaemon>();
        TunnelStatus s;
        s.registrationIsActive = true;
        s.availableProfiles = {"home"};
        daemon->setStatus(s);
        // The 100 ms status timer makes timer-driven status requests arrive several times a
        // second, which the timer tests count on.
        shell = std::make_unique<AppDelegate>(AppShellOptions{daemon->clientOptions(), 100ms});
        shell->applicationDidFinishLaunching();
    }
    // The shell goes first, so it ends while the daemon it talks to still exists.
    void cleanup() {
        shell.reset();
        daemon.reset();
    }

    void launchPutsTheIconUpAndAsksForStatus() {
        QVERIFY(shell->statusItem());
        QVERIFY(shell->statusItem()->isVisible());
        QVERIFY(!shell->fallbackWindow());
        QCOMPARE(shell->statusItem()->toolTip(), QStringLiteral("Tessaron — not connected"));
        QVERIFY(eventually([&] { return daemon->count(CommandType::status) >= 1; }));
        // The very first command of a launch is a plain status, not a sync.
        QCOMPARE(daemon->commands().front().command, CommandType::status);
        QCOMPARE(iconImage(shell->statusItem()->icon()), iconImage(AppDelegate::statusIcon(false)));
    }

    void iconFollowsEveryStatus() {
        // Starts from the app's current status, so the registration and profile set in init stay
        // as they are.
        TunnelStatus s = shell->state().status();
        s.isConnected = true;
        s.connectedTunnels = {{"home", true, "alice", std::nullopt}};
        daemon->setStatus(s);
        QVERIFY(eventually([&] { return shell->state().status().isConnected; }));
        QCOMPARE(iconImage(shell->statusItem()->icon()), iconImage(AppDelegate::statusIcon(true)));
        // The popover open: the timer rests, but a status its opening
        // fetched still turns the icon.
        shell->togglePopover();
        QVERIFY(eventually([&] { return daemon->count(CommandType::syncStatus) == 1; }));
        s.isConnected = false;
        s.connectedTunnels.clear();
        daemon->setStatus(s);
        // The timer rests while the popover is open, so this request is what fetches the
        // disconnected status.
        shell->state().refresh(false);
        QVERIFY(eventually([&] { return !shell->state().status().isConnected; }));
        QCOMPARE(iconImage(shell->statusItem()->icon()), iconImage(AppDelegate::statusIcon(false)));
    }

    void popoverOpensBelowTheIconAndSyncs() {
        // Until the tray host has taken the icon in, it has no place yet.
        QVERIFY(eventually([&] { return shell->statusItem()->geometry().left() > 0; }));
        QVERIFY(!shell->popoverShown());
        shell->togglePopover();
        QVERIFY(shell->popoverShown());
        QVERIFY(QTest::qWaitForWindowExposed(shell->popover()));
        QVERIFY(eventually([&] { return daemon->count(CommandType::syncStatus) == 1; }));
        QCOMPARE(shell->popover()->width(), 300);
        const QRect icon = shell->statusItem()->geometry();
        // The icon sits at the right end of a bar along the top edge.
        const QRect popover = shell->popover()->geometry();
        QVERIFY(popover.top() > icon.bottom());
        // The popover's right edge lines up with the right edge of the screen's available area.
        QCOMPARE(popover.right(), shell->popover()->screen()->availableGeometry().right());
        shell->togglePopover();
        QVERIFY(!shell->popoverShown());
        // Closing the popover sends no second sync; only an opening does.
        QCOMPARE(daemon->count(CommandType::syncStatus), size_t(1));
    }

    void timerRestsWhileThePopoverIsOpen() {
        QVERIFY(eventually([&] { return daemon->count(CommandType::status) >= 2; }));
        shell->togglePopover();
        QVERIFY(eventually([&] { return daemon->count(CommandType::syncStatus) == 1; }));
        QTest::qWait(600); // an exchange already queued or in flight may still land
        // With the 100 ms timer running, about eight statuses would arrive in the next 800 ms;
        // none may.
        const size_t before = daemon->count(CommandType::status);
        QTest::qWait(800);
        QCOMPARE(daemon->count(CommandType::status), before);
        shell->togglePopover();
        // Closing the popover restarts the timer.
        QVERIFY(eventually([&] { return daemon->count(CommandType::status) > before; }));
    }

    void placementStaysOnScreen_data() {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QPoint>("expected");
        // QRect centre x is (600 + 623) / 2 = 611, so the left is 611 - 150 = 461; the bottom is
        // 23, and 26 leaves a 2-pixel gap below.
        QTest::newRow("centred below") << QRect(600, 0, 24, 24) << QPoint(611 - 150, 26);
        // The centre 1270 would put the right end at 1420, past 1280, so the popover is pushed
        // back to 1280 - 300 = 980.
        QTest::newRow("right edge") << QRect(1260, 0, 20, 24) << QPoint(1280 - 300, 26);
        // The centre 10 would give a left of -140, so the popover is clamped to 0.
        QTest::newRow("left edge") << QRect(0, 0, 20, 24) << QPoint(0, 26);
        // No room below, so it goes above: 776 - 2 - 200 = 574, with the same 2-pixel gap.
        QTest::newRow("bar at the bottom") << QRect(600, 776, 24, 24) << QPoint(461, 776 - 2 - 200);
    }
    void placementStaysOnScreen() {
        QFETCH(QRect, anchor);
        QFETCH(QPoint, expected);
        QCOMPARE(PopoverWindow::placement(QSize(300, 200), anchor, QRect(0, 0, 1280, 800)), expected);
    }

    void quitTellsTheDaemonOnce() {
        shell->applicationWillTerminate();
        // A second call must not send a second notice.
        shell->applicationWillTerminate();
        QCOMPARE(daemon->count(CommandType::notifyOffline), size_t(1));
    }

    void uploadTakesTheNameFromTheFile() {
        TempDir dir;
        const std::string path = dir.path() + "/My Laptop.conf";
        std::ofstream(path) << "[Interface]\nAddress = 10.0.0.2/32\n";
        shell->uploadFile(QString::fromStdString(path));
        QVERIFY(eventually([&] { return daemon->count(CommandType::uploadConfig) == 1; }));
        for (const auto& c : daemon->commands())
            if (c.command == CommandType::uploadConfig) {
                // The space in the file name becomes an underscore and the .conf extension is
                // dropped.
                QCOMPARE(c.profileName, std::optional<std::string>("My_Laptop"));
                QCOMPARE(c.configContent, std::optional<std::string>("[Interface]\nAddress = 10.0.0.2/32\n"));
            }
        // Text that is not UTF-8 goes nowhere.
        std::ofstream(dir.path() + "/bad.conf", std::ios::binary) << "\xff\xfe";
        shell->uploadFile(QString::fromStdString(dir.path() + "/bad.conf"));
        // A status asked for after it has passed the queue behind it. The
        // upload opens the popover, which rests the timer: no other status
        // may come to stand in for this one.
        const size_t statuses = daemon->count(CommandType::status);
        shell->state().refresh(false);
        QVERIFY(eventually([&] { return daemon->count(CommandType::status) > statuses; }));
        // Once the later status has been answered, the bad file has passed the queue, so a count
        // of one shows it sent nothing.
        QCOMPARE(daemon->count(CommandType::uploadConfig), size_t(1));
    }

    void onlyHttpsUrlsReachTheBrowser() {
        UrlRecorder recorder;
        for (const char* scheme : {"https", "http", "file", "javascript"})
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        for (const char* url : {"http://vpn.example.com/a", "file:///etc/passwd", "javascript:alert(1)",
                                "https:///nohost", "https://vpn.example.com/mfa?c=1"})
            shell->openUnlockUrl(url);
        // Handlers are removed before the comparison, since a failing QCOMPARE returns early and
        // would leave them pointing at the destroyed local recorder.
        for (const char* scheme : {"https", "http", "file", "javascript"}) QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl("https://vpn.example.com/mfa?c=1")});
    }
};

QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
