// The app as a process on a desktop without an XEmbed tray host: a private X
// server and session bus (x-session.sh --no-tray), the app's own window, how
// it ends, and a tray offered over D-Bus by a small StatusNotifierWatcher.
// Every process started here is stopped by its pid.
#include "AppTestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <xcb/xcb.h>

#include <sys/stat.h>

using namespace tessaron;
using namespace tessaron::test;

namespace {

// A client of the X server of its own: finds windows, closes them the way a
// window manager does, and moves the input focus.
class XClient {
public:
    XClient() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_)) qFatal("no X server on DISPLAY");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XClient() { xcb_disconnect(connection_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The visible windows of process pid whose title matches the pattern.
    static std::vector<uint32_t> windows(qint64 pid, const QString& titlePattern) {
        QProcess search;
        search.start("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name",
                                 titlePattern});
        search.waitForFinished(10000);
        std::vector<uint32_t> found;
        for (const QByteArray& line : search.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty()) found.push_back(line.trimmed().toUInt());
        return found;
    }

    // Sends the close request a window manager sends for the close box.
    void requestClose(uint32_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    // Gives the keyboard focus to a window of another application (made on
    // first use), as a click on another program does.
    void focusElsewhere() {
        if (!other_) {
            other_ = xcb_generate_id(connection_);
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, other_, root_, 1200, 700, 40, 40, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(connection_, other_);
        }
        focus(other_);
    }
    void focus(uint32_t window) {
        xcb_void_cookie_t cookie =
            xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            free(error);
            qWarning("focus on window %u refused", window);
        }
    }

private:
    xcb_atom_t atom(const char* name) {
        auto reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, strlen(name), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_window_t other_ = 0;
};

const QString mainTitle = QStringLiteral("^Tessaron$");
const QString serverAddressTitle = QStringLiteral("^Connect to your Tessaron server");

// One start of TessaronApp against the scripted daemon, with its lock in
// runtimeDir.
class AppProcess {
public:
    AppProcess(const ScriptedDaemon& daemon, const std::string& runtimeDir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeDir));
        env.insert("QT_QPA_PLATFORM", "xcb");
        process_.setProcessEnvironment(env);
        process_.start(TESSARON_APP, {"--socket", QString::fromStdString(daemon.socketPath())});
        if (!process_.waitForStarted(10000)) qFatal("TessaronApp did not start");
    }
    ~AppProcess() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(10000);
    }

    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }
    bool running() const { return process_.state() == QProcess::Running; }
    std::vector<uint32_t> windows(const QString& title) const { return XClient::windows(pid(), title); }
    // Waits up to 20 s for one visible window of that title.
    uint32_t window(const QString& title) {
        uint32_t found = 0;
        [[maybe_unused]] const bool seen = QTest::qWaitFor(
            [&] {
                const auto all = windows(title);
                found = all.empty() ? 0 : all.front();
                return found != 0 || !running();
            },
            20000);
        return found;
    }
    // Waits for the end; false when it is still running after timeoutMs.
    bool finished(int timeoutMs) { return process_.waitForFinished(timeoutMs); }

private:
    QProcess process_;
};

// A private directory for the single-instance lock, shared by the starts of
// one test.
struct RuntimeDir {
    TempDir dir;
    RuntimeDir() { ::chmod(dir.path().c_str(), 0700); }
    const std::string& path() const { return dir.path(); }
};

} // namespace

class ShellDesktopTest : public QObject {
    Q_OBJECT

    XClient x;

private slots:
    void initTestCase() { QVERIFY(QFile::exists(TESSARON_APP)); }

    // SIGTERM while an exchange waits on a daemon that never answers: the
    // app ends after the offline notice's short wait, and the next start
    // runs.
    void signalEndsTheAppSoonWhileTheDaemonNeverAnswers() {
        ScriptedDaemon daemon;
        daemon.neverAnswer();
        RuntimeDir run;
        AppProcess app(daemon, run.path());
        QVERIFY(app.window(mainTitle));
        QVERIFY(eventually([&] { return daemon.commands().size() >= 1; }));

        QElapsedTimer clock;
        clock.start();
        app.process().terminate();
        QVERIFY2(app.finished(20000), "the app did not end");
        const qint64 took = clock.elapsed();
        qInfo("ended %lld ms after the request to end", took);
        // It did not wait for the exchange under way to give up: the shortest
        // a command may wait is the status's 15 s. How soon it ends after the
        // notice's own 2 s is for a quiet machine to tell, not a busy one.
        QVERIFY2(took < 10000, qPrintable(QString("the app took %1 ms to end").arg(took)));
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);

        AppProcess next(daemon, run.path());
        QVERIFY2(next.window(mainTitle), next.process().readAllStandardError().constData());
        QVERIFY(next.running());
    }

    // The close box ends the app as Quit does: one offline notice, the lock
    // released, so a start from the launcher brings the app back.
    void closingTheWindowEndsTheApp() {
        ScriptedDaemon daemon;
        RuntimeDir run;
        AppProcess app(daemon, run.path());
        const uint32_t window = app.window(mainTitle);
        QVERIFY(window);
        QVERIFY(eventually([&] { return daemon.count(CommandType::status) >= 1; }));
        x.requestClose(window);
        QVERIFY2(app.finished(10000), "closing the window left the app running");
        QCOMPARE(app.process().exitCode(), 0);
        QVERIFY(eventually([&] { return daemon.count(CommandType::notifyOffline) == 1; }));

        AppProcess next(daemon, run.path());
        QVERIFY2(next.window(mainTitle), next.process().readAllStandardError().constData());
        QVERIFY(next.running());
    }

    // Coming back to the window from another program opens it as a click on
    // the tray icon opens the popover: the status is synced.
    void comingBackToTheWindowSyncsTheStatus() {
        ScriptedDaemon daemon;
        RuntimeDir run;
        AppProcess app(daemon, run.path());
        const uint32_t window = app.window(mainTitle);
        QVERIFY(window);
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == 1; }));

        x.focusElsewhere();
        // Qt waits a moment before it takes a focus loss for the app's: the
        // focus might only be moving between its own windows.
        QTest::qWait(2000);
        QCOMPARE(daemon.count(CommandType::syncStatus), size_t(1));
        x.focus(window);
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == 2; }));
    }

    // While no server is set, coming back from another program brings the
    // server-address window again after the user has closed it.
    void withoutAServerComingBackBringsTheServerAddressWindow() {
        ScriptedDaemon daemon;
        TunnelStatus s;
        s.backendUnconfigured = true;
        daemon.setStatus(s);
        RuntimeDir run;
        AppProcess app(daemon, run.path());
        const uint32_t window = app.window(mainTitle);
        QVERIFY(window);
        const uint32_t serverWindow = app.window(serverAddressTitle);
        QVERIFY(serverWindow);
        x.requestClose(serverWindow);
        QVERIFY(eventually([&] { return app.windows(serverAddressTitle).empty(); }));
        QVERIFY(app.running());
        // The focus back on the window, as a window manager gives it: the
        // closed window stays closed.
        x.focus(window);
        QTest::qWait(2000);
        QVERIFY(app.windows(serverAddressTitle).empty());

        x.focusElsewhere();
        QTest::qWait(2000);
        x.focus(window);
        QVERIFY(app.window(serverAddressTitle));
    }

    // Where the desktop offers its tray over D-Bus, the icon goes there and
    // no window of the app's own opens; a click on the icon opens the
    // popover.
    void theIconRegistersWithAStatusNotifierWatcher() {
        QProcess watcher;
        watcher.start(TESSARON_SNI_WATCHER, QStringList{});
        QVERIFY(watcher.waitForStarted(10000));
        QStringList said;
        const auto saw = [&](const QString& prefix) {
            return QTest::qWaitFor(
                [&] {
                    while (watcher.canReadLine()) said << QString::fromUtf8(watcher.readLine()).trimmed();
                    for (const QString& line : said)
                        if (line.startsWith(prefix)) return true;
                    watcher.waitForReadyRead(50);
                    return false;
                },
                20000);
        };
        QVERIFY2(saw("ready"), qPrintable(said.join('\n')));

        ScriptedDaemon daemon;
        RuntimeDir run;
        AppProcess app(daemon, run.path());
        QVERIFY2(saw("registered "), qPrintable(said.join('\n')));
        QVERIFY2(said.filter(QRegularExpression("^registered \\S+ /StatusNotifierItem " + QString::number(app.pid()) + "$")).size() == 1,
                 qPrintable(said.join('\n')));
        QVERIFY2(saw("property Status Active"), qPrintable(said.join('\n')));
        QVERIFY(eventually([&] { return daemon.count(CommandType::status) >= 1; }));
        QVERIFY(app.windows(mainTitle).empty());
        QCOMPARE(daemon.count(CommandType::syncStatus), size_t(0));

        watcher.write("activate\n");
        QVERIFY2(saw("activated"), qPrintable(said.join('\n')));
        QVERIFY(eventually([&] { return daemon.count(CommandType::syncStatus) == 1; }));

        app.process().terminate();
        QVERIFY(app.finished(10000));
        watcher.closeWriteChannel();
        if (!watcher.waitForFinished(10000)) {
            watcher.kill();
            watcher.waitForFinished(10000);
        }
    }
};

QTEST_MAIN(ShellDesktopTest)
#include "ShellDesktopTest.moc"
