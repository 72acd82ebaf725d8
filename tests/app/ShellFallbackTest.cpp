// The app shell where no tray host runs: its own window instead.
#include "AppTestSupport.h"

#include "app/core/AppLog.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/PopupView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until the app is asked to end, or gives up after 20 s
// (exit code 1).
int runUntilQuit(const std::function<void()>& start) {
    QTimer::singleShot(0, start);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(20000);
    return QCoreApplication::exec();
}

} // namespace

class ShellFallbackTest : public QObject {
    Q_OBJECT

private slots:
    // As the app itself runs: its windows closing do not end it by themselves.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void withoutATrayTheAppOpensItsWindow() {
        ScriptedDaemon daemon;
        AppLogCapture log;
        AppDelegate shell(AppShellOptions{daemon.clientOptions(), 100ms});
        shell.applicationDidFinishLaunching();
        QVERIFY(!shell.statusItem());
        QVERIFY(shell.fallbackWindow());
        QVERIFY(shell.fallbackWindow()->isVisible());
        QCOMPARE(shell.fallbackWindow()->windowTitle(), QStringLiteral("Tessaron"));
        QVERIFY(shell.popupView()->isVisibleTo(shell.fallbackWindow()));
        QCOMPARE(log.lines().front(), std::string("no system tray is running: showing Tessaron in a window of its own"));

        // The window is no popover: the timer keeps the status fresh.
        QVERIFY(eventually([&] { return daemon.count(CommandType::status) >= 3; }));
        const size_t synced = daemon.count(CommandType::syncStatus);
        shell.togglePopover();
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == synced + 1; }));
    }

    // The window becoming the active one on appearing is the popover opening:
    // the status is synced, once. A move to another window of the app and
    // back opens nothing. (Coming back from another program: ShellDesktopTest,
    // on a real X server.)
    void becomingActiveSyncsTheStatus() {
        ScriptedDaemon daemon;
        AppDelegate shell(AppShellOptions{daemon.clientOptions(), 1h});
        shell.applicationDidFinishLaunching();
        QWidget* window = shell.fallbackWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == 1; }));

        QWidget own;
        own.show();
        own.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&own));
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::qWait(300);
        QCOMPARE(daemon.count(CommandType::syncStatus), size_t(1));

        // Asked for again through the icon's action: an opening, also while
        // it is open.
        shell.togglePopover();
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == 2; }));
        QTest::qWait(300);
        QCOMPARE(daemon.count(CommandType::syncStatus), size_t(2));
    }

    // While no server is set, the server-address window opens by itself once;
    // closed, it stays closed when the focus returns to the app's window.
    void withoutAServerTheWindowBringsTheServerAddressWindow() {
        ScriptedDaemon daemon;
        TunnelStatus s;
        s.backendUnconfigured = true;
        daemon.setStatus(s);
        AppDelegate shell(AppShellOptions{daemon.clientOptions(), 1h});
        shell.applicationDidFinishLaunching();
        QVERIFY(eventually([&] { return shell.backendUrlWindow() != nullptr; }));
        shell.backendUrlWindow()->close();
        QVERIFY(!shell.backendUrlWindow());

        // The focus back on the window, as the desktop gives it: the closed
        // window stays closed.
        QWidget* window = shell.fallbackWindow();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::qWait(300);
        QVERIFY(!shell.backendUrlWindow());

        // The window asked for again: the server-address window, as a click
        // on the icon brings it.
        shell.togglePopover();
        QVERIFY(shell.backendUrlWindow());
        QVERIFY(shell.backendUrlWindow()->isVisible());
    }

    // The window's close box ends the app as Quit does: one offline notice.
    void closingTheWindowEndsTheApp() {
        ScriptedDaemon daemon;
        AppDelegate shell(AppShellOptions{daemon.clientOptions(), 100ms});
        shell.applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(shell.fallbackWindow()));
        QCOMPARE(runUntilQuit([&] { shell.fallbackWindow()->close(); }), 0);
        QCOMPARE(daemon.count(CommandType::notifyOffline), size_t(1));
    }

    // Quit while an exchange waits on a daemon that never answers: the app
    // gives up on it and ends after the offline notice's own short wait.
    void quitEndsSoonWhileTheDaemonNeverAnswers() {
        ScriptedDaemon daemon;
        daemon.neverAnswer();
        auto shell = std::make_unique<AppDelegate>(AppShellOptions{daemon.clientOptions(), 100ms});
        shell->applicationDidFinishLaunching();
        // The first exchange of the launch is read and left waiting.
        QVERIFY(eventually([&] { return daemon.commands().size() == 1; }));
        auto* quit = shell->popupView()->findChild<QToolButton*>(QStringLiteral("quit"));
        QVERIFY(quit);

        QElapsedTimer clock;
        QCOMPARE(runUntilQuit([&] {
                     clock.start();
                     quit->click();
                 }),
                 0);
        shell.reset();
        const qint64 took = clock.elapsed();
        qInfo("ended %lld ms after the request to end", took);
        QVERIFY2(took < 3000, qPrintable(QString("the app took %1 ms to end").arg(took)));
        // The notice was still sent, and only once.
        QVERIFY(eventually([&] { return daemon.count(CommandType::notifyOffline) == 1; }));
    }
};

QTEST_MAIN(ShellFallbackTest)
#include "ShellFallbackTest.moc"
