// The app shell where no tray host runs: its own window instead.
#include "AppTestSupport.h"

#include "app/core/AppLog.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/PopupView.h"

#include <QtTest>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

class ShellFallbackTest : public QObject {
    Q_OBJECT

private slots:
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
        shell.togglePopover();
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == 1; }));
    }
};

QTEST_MAIN(ShellFallbackTest)
#include "ShellFallbackTest.moc"
