// The popover drawn from the app state, against a scripted daemon.
#include "AppTestSupport.h"
#include "ManualExecutor.h"

#include "app/ui/ElidedLabel.h"
#include "app/ui/PopupRowWidget.h"
#include "app/ui/PopupView.h"
#include "app/ui/ProfileRow.h"
#include "app/ui/Spinner.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <ctime>

using namespace tessaron;
using namespace tessaron::test;

namespace {

// A status with registration active and the given profile names, in that order; every other field
// keeps its default.
TunnelStatus registered(std::vector<std::string> profiles = {}) {
    TunnelStatus s;
    s.registrationIsActive = true;
    s.availableProfiles = std::move(profiles);
    return s;
}

// Appends a connected tunnel by name and verified flag and marks the status connected; the same
// name may be added twice.
void connectTunnel(TunnelStatus& s, const std::string& name, bool verified) {
    s.connectedTunnels.push_back({name, verified, "alice", std::nullopt});
    s.isConnected = true;
}

// Gives an empty string when the row is missing or hidden within the view, so comparing with
// QString() checks that the row is absent.
QString rowTitle(PopupView& view, const char* name) {
    auto* row = view.findChild<PopupRowWidget*>(name);
    return row && row->isVisibleTo(&view) ? row->title() : QString();
}

// Same rule for the row's "trailing" label, where visibility is judged relative to the row.
QString rowTrailing(PopupView& view, const char* name) {
    auto* row = view.findChild<PopupRowWidget*>(name);
    auto* trailing = row ? row->findChild<QLabel*>("trailing") : nullptr;
    return trailing && trailing->isVisibleTo(row) ? trailing->text() : QString();
}

// A UTC timestamp in the "%Y-%m-%dT%H:%M:%SZ" form, `ahead` from now; callers add 30 s so the
// seconds spent before rendering don't drop the shown minutes.
std::string internetTimeIn(std::chrono::seconds ahead) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A null child counts as not shown.
bool shown(QWidget* parent, QWidget* child) { return child && child->isVisibleTo(parent); }

// The parts of a profile row a test can see; the tag is empty when hidden.
struct Shown {
    QString tag;
    bool spinner = false;
    bool checkmark = false;
    bool deleteControl = false;
};

Shown rowState(ProfileRow* row) {
    Shown s;
    auto* tag = row->findChild<QLabel*>("tag");
    if (shown(row, tag)) s.tag = tag->text();
    s.spinner = shown(row, row->findChild<Spinner*>("spinner"));
    s.checkmark = shown(row, row->findChild<QLabel*>("checkmark"));
    s.deleteControl = shown(row, row->findChild<QToolButton*>("delete"));
    return s;
}

// Sends the row a synthetic enter at local (5, 5), with matching global positions, or a plain
// Leave event.
void hover(QWidget* widget, bool inside) {
    if (inside) {
        // The row asks where the pointer is before it counts an enter.
        QCursor::setPos(widget->mapToGlobal(QPoint(5, 5)));
        QEnterEvent enter(QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), widget->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
}

} // namespace

class PopupViewTest : public QObject {
    Q_OBJECT

    struct Calls {
        // How often each popup callback ran, and the URLs passed to unlock, in order.
        int upload = 0, about = 0, quit = 0;
        std::vector<std::string> unlocked;
    };

    std::unique_ptr<AppStateFixture> app;
    std::unique_ptr<PopupView> view;
    Calls calls;

    // Clears the counters and builds a fresh view on the current app->state, then waits until the
    // window is exposed.
    void open() {
        calls = {};
        PopupCallbacks callbacks;
        callbacks.onUploadConfig = [this] { ++calls.upload; };
        callbacks.onAbout = [this] { ++calls.about; };
        callbacks.onQuit = [this] { ++calls.quit; };
        callbacks.onUnlockMfa = [this](const std::string& url) { calls.unlocked.push_back(url); };
        // The view is built on *app->state, so any test that replaces the state resets the view
        // first and then calls open again.
        view = std::make_unique<PopupView>(*app->state, std::move(callbacks));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }

private slots:
    // Each test starts from a new fixture and a new view.
    void init() {
        app = std::make_unique<AppStateFixture>();
        open();
    }
    void cleanup() {
        // The view goes before the fixture, since it was built on the fixture's state.
        view.reset();
        app.reset();
    }

    // Fills every row kind at once: the backend dot, the MFA session, update, two tunnels and a
    // hovered deletable row (lab, rows[2]). The popup must still be exactly 300 px wide, with the
    // panel colour 3 px inside two opposite corners.
    void widthAndPanelColour() {
        TunnelStatus s = registered({"home", "office", "lab"});
        s.registrationIsActive = false;
        s.backendReachable = true;
        s.mfaSessionExpiresAt = internetTimeIn(std::chrono::minutes(45) + std::chrono::seconds(30));
        s.deletableProfiles = {"lab"};
        s.updateAvailable = true;
        connectTunnel(s, "home", true);
        connectTunnel(s, "office", false);
        QVERIFY(app->deliver(s));
        hover(view->profileRows()[2], true);
        QCOMPARE(view->width(), 300);
        const QImage image = view->grab().toImage();
        QCOMPARE(image.width(), 300);
        QCOMPARE(QColor(image.pixel(3, 3)), QColor(28, 31, 36));
        QCOMPARE(QColor(image.pixel(296, image.height() - 3)), QColor(28, 31, 36));
        // For a look at the whole column.
        image.save(TESSARON_BINARY_DIR "/popover-offscreen.png");
    }

    void headerFooterAndDot() {
        auto* dot = view->findChild<QWidget*>("backendDot");
        // Before any status arrives the dot shows the checking tooltip; each later delivery
        // switches it.
        QCOMPARE(dot->toolTip(), QStringLiteral("Checking backend…"));
        TunnelStatus s = registered();
        s.backendReachable = true;
        QVERIFY(app->deliver(s));
        QCOMPARE(dot->toolTip(), QStringLiteral("Backend reachable"));
        s.backendReachable = false;
        QVERIFY(app->deliver(s));
        QCOMPARE(dot->toolTip(), QStringLiteral("Backend unreachable"));

        QCOMPARE(view->findChild<QLabel*>("title")->text(), QStringLiteral("Tessaron"));
        QCOMPARE(view->findChild<QToolButton*>("upload")->text(), QStringLiteral("Upload…"));
        QCOMPARE(view->findChild<QToolButton*>("about")->text(), QStringLiteral("About"));
        QCOMPARE(view->findChild<QLabel*>("version")->text(), QStringLiteral("v1.11.16"));
        QCOMPARE(view->findChild<QToolButton*>("quit")->text(), QStringLiteral("Quit"));

        // One click on each footer button must reach its callback exactly once.
        QTest::mouseClick(view->findChild<QToolButton*>("upload"), Qt::LeftButton);
        QTest::mouseClick(view->findChild<QToolButton*>("about"), Qt::LeftButton);
        QTest::mouseClick(view->findChild<QToolButton*>("quit"), Qt::LeftButton);
        QCOMPARE(calls.upload, 1);
        QCOMPARE(calls.about, 1);
        QCOMPARE(calls.quit, 1);
    }

    void serviceAndRegisterRows() {
        // Before the first answer the state counts the daemon as reachable.
        QCOMPARE(rowTitle(*view, "statusRow"), QStringLiteral("Register Client"));
        TunnelStatus s;
        s.registrationIsActive = false;
        QVERIFY(app->deliver(s));
        QCOMPARE(rowTitle(*view, "statusRow"), QStringLiteral("Register Client"));
        // The insets around the row are not part of it; the spacer is.
        auto* row = view->findChild<PopupRowWidget*>("statusRow");
        // The first click lands in the top inset and the second in the left inset, so only the
        // third, in the spacer, counts as a click on the row.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(280, 4));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(6, row->height() / 2));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(280, row->height() / 2));
        QVERIFY(eventually([&] { return app->daemon.count(CommandType::registerClient) == 1; }));
        // This fresh status request is sent after any second registration, so the count of one
        // below is final.
        QVERIFY(app->deliver(s)); // queued behind any further request
        QCOMPARE(app->daemon.count(CommandType::registerClient), size_t(1));

        // With registration active, the status row hides.
        QVERIFY(app->deliver(registered()));
        QCOMPARE(rowTitle(*view, "statusRow"), QString());
    }

    // Replaces the state with one whose socket path doesn't exist, keeping the fixture's queue,
    // main thread and notifier.
    void serviceNotRunning() {
        view.reset();
        // A daemon that is not there: no socket at all.
        IpcClientOptions options;
        options.socketPath = "/nonexistent/tessaron.sock";
        app->state = std::make_unique<AppState>(IpcClient(options), app->ipc, app->main, app->notifier);
        open();
        app->state->refresh(false);
        QVERIFY(eventually([&] { return !app->state->daemonReachable(); }));
        QCOMPARE(rowTitle(*view, "statusRow"), QStringLiteral("The Tessaron service isn't running."));
        // No hint either: the list is simply empty.
        QCOMPARE(rowTitle(*view, "emptyListHint"), QString());
        QVERIFY(view->profileRows().empty());
    }

    // An approve value of -1 leaves the approve number unset. The rows show the precedence:
    // enrolment over the approve number, the approve number over unlock, unlock over an active
    // session.
    void twoFactorRows_data() {
        QTest::addColumn<bool>("enrollment");
        QTest::addColumn<bool>("required");
        QTest::addColumn<int>("approve");
        QTest::addColumn<bool>("session");
        QTest::addColumn<QString>("title");
        QTest::newRow("enrolment wins") << true << true << 7 << true
                                        << "Two-factor setup required — scan the QR in the dialog.";
        QTest::newRow("approve number") << false << true << 7 << true << "Approve 7 on your phone";
        QTest::newRow("unlock") << false << true << -1 << false << "Unlock VPN";
        QTest::newRow("session") << false << false << -1 << true << "MFA session active";
        QTest::newRow("nothing") << false << false << -1 << false << "";
    }
    void twoFactorRows() {
        QFETCH(bool, enrollment);
        QFETCH(bool, required);
        QFETCH(int, approve);
        QFETCH(bool, session);
        QFETCH(QString, title);
        TunnelStatus s = registered();
        s.mfaEnrollmentOpen = enrollment;
        s.mfaRequired = required;
        if (approve >= 0) s.mfaApproveNumber = approve;
        // 3 h 30 s ahead, so the trailing text reads "expires in 3h 0m".
        if (session) s.mfaSessionExpiresAt = internetTimeIn(std::chrono::hours(3) + std::chrono::seconds(30));
        QVERIFY(app->deliver(s));
        QCOMPARE(rowTitle(*view, "mfaRow"), title);
        // Only the session line has trailing text to check.
        if (title == "MFA session active") QCOMPARE(rowTrailing(*view, "mfaRow"), QStringLiteral("expires in 3h 0m"));
    }

    // A click on the unlock row with no URL calls nothing; once a URL is present, one click passes
    // exactly that URL.
    void unlockRowOpensOnlyAPresentUrl() {
        TunnelStatus s = registered();
        s.mfaRequired = true;
        QVERIFY(app->deliver(s));
        auto* row = view->findChild<PopupRowWidget*>("mfaRow");
        QTest::mouseClick(row, Qt::LeftButton);
        QVERIFY(calls.unlocked.empty());
        s.mfaAuthorizeUrl = "https://vpn.example.com/mfa/authorize?c=1";
        QVERIFY(app->deliver(s));
        QTest::mouseClick(row, Qt::LeftButton);
        QCOMPARE(calls.unlocked, std::vector<std::string>{"https://vpn.example.com/mfa/authorize?c=1"});
    }

    void profileListBadgesAndRows() {
        QVERIFY(app->deliver(registered()));
        // An empty profile list shows the upload hint.
        QCOMPARE(rowTitle(*view, "emptyListHint"), QStringLiteral("No VPN profiles yet. Upload a .conf to get started."));

        TunnelStatus s = registered({"home", "office", "lab"});
        connectTunnel(s, "office", false);
        connectTunnel(s, "home", true);
        connectTunnel(s, "ghost", true); // not in the list: no row
        QVERIFY(app->deliver(s));
        QCOMPARE(rowTitle(*view, "emptyListHint"), QString());
        // Rows follow availableProfiles, not the order of connection, and "ghost" gets none.
        const auto rows = view->profileRows();
        QCOMPARE(rows.size(), size_t(3));
        QStringList names;
        for (auto* row : rows) names << row->findChild<ElidedLabel*>("name")->text();
        QCOMPARE(names, QStringList({"home", "office", "lab"}));

        // A verified tunnel shows "Verified" with a checkmark, an unverified one shows "Connected"
        // without it, and a profile with no tunnel shows no tag.
        const Shown home = rowState(rows[0]), office = rowState(rows[1]), lab = rowState(rows[2]);
        QCOMPARE(home.tag, QStringLiteral("Verified"));
        QVERIFY(home.checkmark);
        QCOMPARE(office.tag, QStringLiteral("Connected"));
        QVERIFY(!office.checkmark);
        QCOMPARE(lab.tag, QString());
        QVERIFY(!lab.checkmark);

        QCOMPARE(rowTitle(*view, "disconnectAllRow"), QStringLiteral("Disconnect all"));
        QTest::mouseClick(view->findChild<PopupRowWidget*>("disconnectAllRow"), Qt::LeftButton);
        // Three tunnels are connected, "ghost" included, so disconnect all sends three
        // disconnects.
        QVERIFY(eventually([&] { return app->daemon.count(CommandType::disconnect) == 3; }));
    }

    // With two entries for "home", the unverified first one decides the tag.
    void firstEntryOfANameDecidesVerified() {
        TunnelStatus s = registered({"home"});
        connectTunnel(s, "home", false);
        connectTunnel(s, "home", true);
        QVERIFY(app->deliver(s));
        QCOMPARE(rowState(view->profileRows()[0]).tag, QStringLiteral("Connected"));
    }

    // The disconnect-all row needs more than one connected tunnel.
    void oneTunnelShowsNoDisconnectAll() {
        TunnelStatus s = registered({"home"});
        connectTunnel(s, "home", false);
        QVERIFY(app->deliver(s));
        QCOMPARE(rowTitle(*view, "disconnectAllRow"), QString());
    }

    // rows[0] ("home") has no tunnel, so a click connects; rows[1] ("office") is connected, so a
    // click disconnects. The two commands must name them in that order.
    void clickConnectsOrDisconnects() {
        TunnelStatus s = registered({"home", "office"});
        connectTunnel(s, "office", true);
        QVERIFY(app->deliver(s));
        const auto rows = view->profileRows();
        QTest::mouseClick(rows[0], Qt::LeftButton);
        QVERIFY(eventually([&] { return app->daemon.count(CommandType::connect) == 1; }));
        QTest::mouseClick(rows[1], Qt::LeftButton);
        QVERIFY(eventually([&] { return app->daemon.count(CommandType::disconnect) == 1; }));
        std::vector<std::string> targets;
        for (const auto& c : app->daemon.commands())
            if (c.command == CommandType::connect || c.command == CommandType::disconnect)
                targets.push_back(c.profileName.value_or(""));
        QCOMPARE(targets, (std::vector<std::string>{"home", "office"}));
    }

    // The delete control needs both a deletable profile and the pointer on the row: "managed"
    // shows none when hovered, and "mine" shows none until hovered.
    void deleteControlOnlyOnHover() {
        TunnelStatus s = registered({"mine", "managed"});
        s.deletableProfiles = {"mine"};
        QVERIFY(app->deliver(s));
        auto rows = view->profileRows();
        QVERIFY(!rowState(rows[0]).deleteControl);
        hover(rows[1], true);
        QVERIFY(!rowState(rows[1]).deleteControl);
        hover(rows[0], true);
        QVERIFY(rowState(rows[0]).deleteControl);
        auto* control = rows[0]->findChild<QToolButton*>("delete");
        QCOMPARE(control->toolTip(), QStringLiteral("Delete this profile"));

        // A new status keeps the row and so its pointer state.
        s.backendReachable = true;
        // After a new status the same control is still shown, so the row widget and its hover
        // state survived.
        QVERIFY(app->deliver(s));
        rows = view->profileRows();
        QVERIFY(rowState(rows[0]).deleteControl);

        // Clicking the control deletes "mine" and must not also count as a click on the row, so no
        // connect is sent.
        QTest::mouseClick(control, Qt::LeftButton);
        QVERIFY(eventually([&] { return app->daemon.count(CommandType::deleteProfile) == 1; }));
        // The refresh that follows the delete may already have arrived too.
        std::optional<std::string> deleted;
        // The last deleteProfile request decides the name, since a later refresh may follow it.
        for (const auto& c : app->daemon.commands())
            if (c.command == CommandType::deleteProfile) deleted = c.profileName;
        QCOMPARE(deleted, std::optional<std::string>("mine"));
        QCOMPARE(app->daemon.count(CommandType::connect), size_t(0));
        // The keyboard focus shows the control as well; here only the pointer counts.
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        // With focus cleared, leaving the row hides the control.
        hover(rows[0], false);
        QVERIFY(!rowState(rows[0]).deleteControl);
    }

    // A ManualExecutor replaces the serial queue, so each exchange runs only at runAll and the
    // busy state can be seen in between.
    void busyRowShowsSpinnerAndIgnoresClicks() {
        // Exchanges wait until the test runs them.
        view.reset();
        ManualExecutor ipc;
        app->state = std::make_unique<AppState>(IpcClient(app->daemon.clientOptions()), ipc, app->main, app->notifier);
        open();
        TunnelStatus s = registered({"home"});
        s.deletableProfiles = {"home"};
        app->daemon.setStatus(s);
        app->state->refresh(false);
        ipc.runAll();
        QVERIFY(eventually([&] { return view->profileRows().size() == 1; }));
        ProfileRow* row = view->profileRows()[0];
        hover(row, true);
        QVERIFY(rowState(row).deleteControl);

        // The first click queues one connect. While it waits, the row shows only the spinner: no
        // tag and no delete control. A second click queues nothing.
        QTest::mouseClick(row, Qt::LeftButton);
        QCOMPARE(ipc.pending(), size_t(1));
        const Shown busy = rowState(row);
        QVERIFY(busy.spinner);
        QCOMPARE(busy.tag, QString());
        QVERIFY(!busy.deleteControl);
        QTest::mouseClick(row, Qt::LeftButton);
        QCOMPARE(ipc.pending(), size_t(1));

        // The first runAll runs the connect. The second runs anything queued once it finished, and
        // still exactly one connect is sent.
        ipc.runAll();
        QVERIFY(eventually([&] { return !rowState(row).spinner; }));
        ipc.runAll();
        QCOMPARE(app->daemon.count(CommandType::connect), size_t(1));
        // The view and state go here, while the local executor they were given still exists.
        view.reset();
        app->state.reset();
    }

    void updateAndErrorLines() {
        TunnelStatus s = registered({"home"});
        s.updateAvailable = true;
        QVERIFY(app->deliver(s));
        // updateAvailable alone shows the installing line.
        QCOMPARE(rowTitle(*view, "updateRow"), QStringLiteral("Update available — installing…"));
        auto* error = view->findChild<QLabel*>("errorLine");
        QVERIFY(!error->isVisibleTo(view.get()));
        // A plain failure of the connect shows its message in the error line, not in the alert.
        app->daemon.answer(CommandType::connect, PipeResponse::fail("Profile 'home' could not be started."));
        QTest::mouseClick(view->profileRows()[0], Qt::LeftButton);
        QVERIFY(eventually([&] { return error->isVisibleTo(view.get()); }));
        QCOMPARE(error->text(), QStringLiteral("Profile 'home' could not be started."));
        QVERIFY(!view->findChild<QWidget*>("alert")->isVisibleTo(view.get()));
    }

    void lanConflictAlert() {
        QVERIFY(app->deliver(registered({"home"})));
        const int plainHeight = view->height();
        // A failure built with true shows the conflict alert instead of the error line.
        app->daemon.answer(CommandType::connect,
                           PipeResponse::fail("The network 192.168.1.0/24 overlaps your local network.", true));
        auto* alert = view->findChild<QWidget*>("alert");
        // Round 0 dismisses with OK and round 1 with Escape. Each must clear the state's conflict
        // message and hide the alert, which covers the whole view while shown.
        for (int round = 0; round < 2; ++round) {
            QTest::mouseClick(view->profileRows()[0], Qt::LeftButton);
            QVERIFY(eventually([&] { return alert->isVisibleTo(view.get()); }));
            QCOMPARE(alert->findChild<QLabel*>("alertTitle")->text(), QStringLiteral("Network conflict — can't connect"));
            QCOMPARE(alert->findChild<QLabel*>("alertMessage")->text(),
                     QStringLiteral("The network 192.168.1.0/24 overlaps your local network."));
            QVERIFY(!view->findChild<QLabel*>("errorLine")->isVisibleTo(view.get()));
            QVERIFY(view->height() >= plainHeight);
            QCOMPARE(alert->geometry(), view->rect());
            if (round == 0) {
                auto* ok = alert->findChild<QPushButton*>("alertOk");
                QCOMPARE(ok->text(), QStringLiteral("OK"));
                QTest::mouseClick(ok, Qt::LeftButton);
            } else {
                QTest::keyClick(alert, Qt::Key_Escape);
            }
            QVERIFY(!app->state->lanConflictMessage());
            QVERIFY(!alert->isVisibleTo(view.get()));
        }
    }

    // Fifty 'W's overflow a row: the label keeps the full text but shows a cut form that ends in
    // an ellipsis (U+2026) and fits its width.
    void longNameIsCutToOneLine() {
        const std::string name(50, 'W');
        QVERIFY(app->deliver(registered({name})));
        auto* label = view->profileRows()[0]->findChild<ElidedLabel*>("name");
        QCOMPARE(label->text(), QString::fromStdString(name));
        QVERIFY(label->shownText().endsWith(QChar(0x2026)));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->shownText()) <= label->width());
    }
};

// Runs every private slot with init before and cleanup after each; the moc include serves the
// Q_OBJECT class defined in this file.
QTEST_MAIN(PopupViewTest)
#include "PopupViewTest.moc"
