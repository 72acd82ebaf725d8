// The three windows: server address, two-factor enrolment with its QR code,
// and About; and how the app shell opens and closes them.
#include "AppTestSupport.h"
#include "ManualExecutor.h"

#include "app/core/AppLog.h"
#include "app/ui/AboutView.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BackendUrlView.h"
#include "app/ui/Dot.h"
#include "app/ui/MfaEnrollView.h"
#include "app/ui/ViewTheme.h"
#include "app/ui/WindowSlot.h"
#include "ipc/ServerAddressExample.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QtTest>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

namespace {

// The secret parameter of this URI is the value the manual-key label must show, and the log test
// requires that it never appears in any log line.
const std::string enrollmentUri =
    "otpauth://totp/Tessaron:alice%40example.com?secret=JBFHX9CSUMMI2IFV&issuer=Tessaron&digits=6";

template <class T>
T* child(QWidget* parent, const char* name) {
    // Finds the first descendant with this object name and type, searching recursively.
    T* found = parent->findChild<T*>(name);
    // qFatal aborts the whole run, so a renamed or retyped child fails loudly here and no test
    // goes on with a null pointer.
    if (!found) qFatal("no child %s", name);
    return found;
}

// isVisibleTo(parent) judges visibility relative to the view, so it works for views the tests
// build but never show on screen.
bool visible(QWidget* parent, const char* name) { return child<QWidget>(parent, name)->isVisibleTo(parent); }

// The named child must be a QLabel; a child of another type makes findChild return null, and
// child() then aborts.
QString text(QWidget* parent, const char* name) { return child<QLabel>(parent, name)->text(); }

// Invisible; no line may break beside it.
constexpr QChar wordJoiner(0x2060);

// The smallest rectangle holding every pixel in which a and b differ.
QRect difference(const QImage& a, const QImage& b) {
    // Only the area both images cover is compared. Each differing pixel is united into the
    // rectangle, so pixels differing at (3,4) and (10,6) give x 3..10, y 4..6. When nothing
    // differs the rectangle stays null.
    QRect changed;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) changed |= QRect(x, y, 1, 1);
    return changed;
}

// A state whose exchanges wait until the test runs them.
struct ManualApp {
    // Members are initialised in declaration order, so daemon, main, ipc and notifier all exist
    // before state is built from them. Reordering the members would hand state objects that are
    // not yet constructed.
    ScriptedDaemon daemon;
    MainThreadExecutor main;
    ManualExecutor ipc;
    RecordingNotifier notifier;
    AppState state{IpcClient(daemon.clientOptions()), ipc, main, notifier};

    // Runs the queued exchanges and lets their outcomes land.
    void finish() {
        // The queued exchanges run on the test thread. qWait(0) and processEvents then deliver
        // whatever they posted back to the main executor, so callbacks and view updates have
        // landed when finish returns.
        ipc.runAll();
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }
    void deliver(const TunnelStatus& status) {
        daemon.setStatus(status);
        // refresh only queues a status exchange on the manual executor. runAll performs it, and
        // eventually() waits until the reply has been applied to the state.
        state.refresh(false);
        ipc.runAll();
        QVERIFY(eventually([&] { return state.status() == status; }));
    }
};

std::string sentAddress(const ScriptedDaemon& daemon) {
    for (const auto& c : daemon.commands())
        if (c.command == CommandType::setBackendUrl) return c.backendDns.value_or("<none>");
    return "<not sent>";
}

} // namespace

// Each slot builds its own ManualApp or daemon, so no exchange, window or status carries over from
// one test to the next.
class WindowsTest : public QObject {
    Q_OBJECT

private slots:
    // -- Server address --------------------------------------------------

    void serverAddressTexts() {
        ManualApp app;
        BackendUrlView view(app.state, [] {});
        QCOMPARE(text(&view, "heading"), QStringLiteral("Connect to your Tessaron server"));
        QCOMPARE(text(&view, "explanation"),
                 QStringLiteral("Enter the address of your Tessaron server. Your administrator provided this — just "
                                "the server name, for example vpn.example.com."));
        QCOMPARE(child<QLineEdit>(&view, "host")->placeholderText(), QStringLiteral("vpn.example.com"));
        QCOMPARE(text(&view, "hint"), QStringLiteral("Do not include https:// or any path — just the server name."));
        QVERIFY(!visible(&view, "error"));
        // The window has a fixed width of 340 px; the About view uses the same width, and the
        // two-factor view uses 320.
        QCOMPARE(view.width(), 340);
        // The daemon's refusal names the same example.
        QCOMPARE(invalidServerAddressText(), std::string("Enter a valid server address, for example vpn.example.com"));
    }

    void serverAddressQuits() {
        ManualApp app;
        int quits = 0, done = 0;
        // Quit goes to the access object's callback whether or not the account is an
        // administrator, never to done. Each view is destroyed at the end of its iteration, so the
        // second round starts with a fresh view.
        for (bool administrator : {true, false}) {
            BackendUrlView view(app.state, [&] { ++done; }, BackendUrlAccess{administrator, [&] { ++quits; }});
            QTest::mouseClick(child<QPushButton>(&view, "quit"), Qt::LeftButton);
        }
        QCOMPARE(quits, 2);
        QCOMPARE(done, 0);
        QCOMPARE(app.daemon.count(CommandType::setBackendUrl), size_t(0));
    }

    void serverAddressSaveRule() {
        ManualApp app;
        int done = 0;
        BackendUrlView view(app.state, [&] { ++done; });
        auto* host = child<QLineEdit>(&view, "host");
        auto* save = child<QPushButton>(&view, "save");
        QCOMPARE(save->text(), QStringLiteral("Save"));
        QVERIFY(!save->isEnabled());
        // An address made only of whitespace counts as empty. Save stays disabled, and Return
        // queues no exchange.
        host->setText(" \t  ");
        QVERIFY(!save->isEnabled());
        QTest::keyClick(host, Qt::Key_Return);
        QCOMPARE(app.ipc.pending(), size_t(0));

        host->setText("  vpn.example.com\t");
        QVERIFY(save->isEnabled());
        QTest::keyClick(host, Qt::Key_Return);
        // The second Return arrives while the first save is in flight and must not queue a second
        // exchange, so exactly one stays pending.
        QTest::keyClick(host, Qt::Key_Return);
        QCOMPARE(app.ipc.pending(), size_t(1));
        QCOMPARE(save->text(), QStringLiteral("Saving…"));
        QVERIFY(!save->isEnabled());
        app.finish();
        QVERIFY(eventually([&] { return done == 1; }));
        // The daemon receives the trimmed address, while the field keeps the text exactly as
        // typed, surrounding whitespace included.
        QCOMPARE(sentAddress(app.daemon), std::string("vpn.example.com"));
        QCOMPARE(app.daemon.count(CommandType::setBackendUrl), size_t(1));
        QCOMPARE(host->text(), QStringLiteral("  vpn.example.com\t"));
    }

    void serverAddressSentAsTyped() {
        ManualApp app;
        BackendUrlView view(app.state, [] {});
        // No scheme or path is stripped on this side; judging the address is left to the daemon.
        child<QLineEdit>(&view, "host")->setText("https://vpn.example.com/path");
        view.submit();
        app.finish();
        QCOMPARE(sentAddress(app.daemon), std::string("https://vpn.example.com/path"));
    }

    // Each of the daemon's refusals shows as it was sent, and the window stays.
    void serverAddressRefusal() {
        // Each refusal gets its own ManualApp and view, so a scripted answer or an error label
        // never leaks into the next round.
        for (const std::string refusal : {invalidServerAddressText(),
                                          std::string("Only an administrator can change the server address."),
                                          std::string("The server address is not valid.")}) {
            ManualApp app;
            int done = 0;
            BackendUrlView view(app.state, [&] { ++done; });
            app.daemon.answer(CommandType::setBackendUrl, PipeResponse::fail(refusal));
            child<QLineEdit>(&view, "host")->setText("not a server");
            view.submit();
            app.finish();
            QVERIFY(eventually([&] { return visible(&view, "error"); }));
            QCOMPARE(text(&view, "error"), QString::fromStdString(refusal));
            QCOMPARE(child<QLabel>(&view, "error")->palette().color(QPalette::WindowText), toQColor(palette::systemRed));
            QCOMPARE(child<QPushButton>(&view, "save")->text(), QStringLiteral("Save"));
            QCOMPARE(child<QLineEdit>(&view, "host")->text(), QStringLiteral("not a server"));
            QCOMPARE(done, 0);
            // The next attempt clears the old text as it starts.
            view.submit();
            QVERIFY(!visible(&view, "error"));
            app.finish();
        }
    }

    void serverAddressCancelSendsNothing() {
        ManualApp app;
        int done = 0;
        // Cancel calls done once and queues nothing, even though a valid address is in the field.
        BackendUrlView view(app.state, [&] { ++done; });
        child<QLineEdit>(&view, "host")->setText("vpn.example.com");
        QTest::mouseClick(child<QPushButton>(&view, "cancel"), Qt::LeftButton);
        QCOMPARE(done, 1);
        QCOMPARE(app.ipc.pending(), size_t(0));
    }

    void aReplyAfterTheWindowWentGoesNowhere() {
        ManualApp app;
        int done = 0;
        auto view = std::make_unique<BackendUrlView>(app.state, [&] { ++done; });
        child<QLineEdit>(view.get(), "host")->setText("vpn.example.com");
        view->submit();
        auto mfa = std::make_unique<MfaEnrollView>(app.state, [&] { ++done; });
        child<QLineEdit>(mfa.get(), "code")->setText("123456");
        mfa->submit();
        // Both views are gone before their queued exchanges run. The replies must then reach no
        // callback, which is why done stays 0, although the setBackendUrl command still reached
        // the daemon.
        view.reset();
        mfa.reset();
        app.finish();
        QCOMPARE(done, 0);
        QCOMPARE(app.daemon.count(CommandType::setBackendUrl), size_t(1));
    }

    // -- Two-factor enrolment --------------------------------------------

    void waitingThenQrCode() {
        ManualApp app;
        TunnelStatus s;
        s.mfaEnrollmentOpen = true;
        // Enrolment is open but carries no URI, so the view starts in its waiting state.
        app.deliver(s);
        MfaEnrollView view(app.state, [] {});
        QCOMPARE(view.width(), 320);
        QCOMPARE(text(&view, "title"), QStringLiteral("Set up two-factor authentication"));
        QVERIFY(visible(&view, "waiting"));
        QCOMPARE(text(&view, "waiting"), QStringLiteral("Waiting for the enrollment code from the server…"));
        QVERIFY(!visible(&view, "qr"));

        s.mfaEnrollmentUri = enrollmentUri;
        app.deliver(s);
        QVERIFY(!visible(&view, "waiting"));
        QVERIFY(visible(&view, "qr"));
        QCOMPARE(child<QLabel>(&view, "qr")->pixmap().size(), QSize(180, 180));
        // The hint holds invisible word joiners; they are removed before the comparison with plain
        // text.
        QCOMPARE(text(&view, "scanHint").remove(wordJoiner),
                 QStringLiteral("Scan with your authenticator app, then enter the 6-digit code."));
        QVERIFY(visible(&view, "manualKey"));
        QCOMPARE(text(&view, "manualKey"), QStringLiteral("JBFHX9CSUMMI2IFV"));
        QVERIFY(child<QLabel>(&view, "manualKey")->textInteractionFlags() & Qt::TextSelectableByMouse);

        // Here the parameter is spelled "Secret". The QR code is still shown, but no manual key is
        // taken from this URI, so its label stays hidden.
        s.mfaEnrollmentUri = "otpauth://totp/Tessaron:alice?Secret=JBFHX9CSUMMI2IFV";
        app.deliver(s);
        QVERIFY(visible(&view, "qr"));
        QVERIFY(!visible(&view, "manualKey"));
    }

    void qrCodeDecodesToTheUri() {
        ManualApp app;
        TunnelStatus s;
        s.mfaEnrollmentOpen = true;
        s.mfaEnrollmentUri = enrollmentUri;
        app.deliver(s);
        MfaEnrollView view(app.state, [] {});
        // The pixmap is taken as the label holds it, which is the 180 × 180 image checked in the
        // waiting test.
        const QImage shown = child<QLabel>(&view, "qr")->pixmap().toImage();
        // Stretched without smoothing: only black and white, no grey between.
        for (int y = 0; y < shown.height(); y += 3)
            for (int x = 0; x < shown.width(); x += 3) {
                // Every third pixel in each direction is sampled. Any grey value other than 0 or
                // 255 would mean the QR modules were smoothed when scaled, which a scanner may
                // misread.
                const int grey = qGray(shown.pixel(x, y));
                QVERIFY2(grey == 0 || grey == 255, "interpolated pixel");
            }
        // Four white modules around the code.
        QCOMPARE(qGray(shown.pixel(2, 2)), 255);
        // The image is written to a temporary directory that is removed with dir, and the zbarimg
        // tool decodes it. The decoded text must equal the whole URI.
        QTemporaryDir dir;
        const QString file = dir.filePath("qr.png");
        QVERIFY(shown.save(file));
        QProcess zbar;
        zbar.start("zbarimg", {"--quiet", "--raw", file});
        QVERIFY(zbar.waitForFinished(30000));
        QCOMPARE(zbar.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), QString::fromStdString(enrollmentUri));
    }

    // The hint is in the empty field from the window's first frame on, where
    // the window puts the focus in the field, until the first character.
    void codeHintShowsUntilTheFirstCharacter_data() {
        // Both states of the view are covered, so the hint is checked whether the QR code is shown
        // or the view is still waiting.
        QTest::addColumn<bool>("withUri");
        QTest::newRow("waiting for the code") << false;
        QTest::newRow("QR code") << true;
    }
    void codeHintShowsUntilTheFirstCharacter() {
        QFETCH(bool, withUri);
        // A steady cursor: two pictures of the field differ only where the
        // test changes it.
        const int flashTime = QApplication::cursorFlashTime();
        // A flash time of 0 stops the cursor from blinking, so two grabs of the field differ only
        // where the test changes the placeholder.
        QApplication::setCursorFlashTime(0);
        ManualApp app;
        TunnelStatus s;
        s.mfaEnrollmentOpen = true;
        if (withUri) s.mfaEnrollmentUri = enrollmentUri;
        app.deliver(s);
        WindowSlot slot(QStringLiteral("Two-factor setup"));
        // WindowSlot wraps the view in a real top-level window, so focus and window activation
        // behave as they do in the app.
        slot.show([&](std::function<void()> done) { return new MfaEnrollView(app.state, std::move(done)); });
        QVERIFY(QTest::qWaitForWindowActive(slot.window()));
        auto* code = child<QLineEdit>(slot.window(), "code");
        // The window puts the focus in the field only in the waiting state. With a QR code the
        // test sets the focus itself, so both rows compare fields that have focus.
        if (!withUri) QVERIFY(code->hasFocus());
        code->setFocus();
        QVERIFY(code->hasFocus());

        const QImage withHint = code->grab().toImage();
        code->setPlaceholderText(QString());
        const QImage bare = code->grab().toImage();
        code->setPlaceholderText(QStringLiteral("6-digit code"));
        // The difference between the grab with the hint and the grab without it is exactly where
        // the hint is drawn.
        const QRect hint = difference(withHint, bare);
        QVERIFY2(!hint.isNull(), "no hint in the field");
        // The whole hint, centred.
        const int advance = code->fontMetrics().horizontalAdvance(QStringLiteral("6-digit code"));
        // The drawn hint must cover at least 80% of its full text advance, so an advance of 100 px
        // needs a difference at least 80 px wide. A clipped or elided hint would fail this.
        QVERIFY2(hint.width() >= advance * 8 / 10, qPrintable(QString("hint %1 px wide").arg(hint.width())));
        // The hint's centre must lie within 3 px of the field's centre, e.g. a centre x between
        // 117 and 123 for a field 240 px wide.
        QVERIFY(std::abs(hint.center().x() - code->width() / 2) <= 3);

        QTest::keyClick(code, Qt::Key_1);
        QCOMPARE(code->text(), QStringLiteral("1"));
        const QImage typed = code->grab().toImage();
        code->setPlaceholderText(QString());
        // After one digit, removing the placeholder changes no pixel, which shows the hint is no
        // longer drawn.
        QVERIFY2(difference(typed, code->grab().toImage()).isNull(), "the hint stayed after the first digit");
        QApplication::setCursorFlashTime(flashTime);
    }

    // "6-digit" stays on one line at every width the instruction may take.
    void instructionKeepsTheHyphenatedWordWhole() {
        ManualApp app;
        TunnelStatus s;
        s.mfaEnrollmentOpen = true;
        s.mfaEnrollmentUri = enrollmentUri;
        app.deliver(s);
        MfaEnrollView view(app.state, [] {});
        const QString shown = text(&view, "scanHint");
        // wordEnd is one past "digit" (5 characters) found after "6-". With "6-" at index 40,
        // "digit" starts at 42 and wordEnd is 47. If "6-" is missing, start is -1 and the check
        // below fails with the shown text.
        const qsizetype start = shown.indexOf(QStringLiteral("6-"));
        const qsizetype wordEnd = shown.indexOf(QStringLiteral("digit"), start) + 5;
        QVERIFY2(start >= 0 && wordEnd > start, qPrintable(shown));
        const QFont font = child<QLabel>(&view, "scanHint")->font();
        // Every width from 30 to 400 px is tried. At each width, every laid-out line must end
        // before "6-" or after "digit", so no break falls inside the word.
        for (int width = 30; width <= 400; ++width) {
            QTextLayout layout(shown, font);
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                const qsizetype end = line.textStart() + line.textLength();
                QVERIFY2(end <= start || end >= wordEnd,
                         qPrintable(QString("at %1 px a line ends with \"%2\"").arg(width).arg(shown.mid(line.textStart(), line.textLength()))));
            }
            layout.endLayout();
        }
    }

    void confirmRule_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("sent");
        // A code needs six characters after surrounding whitespace is trimmed. Letters count as
        // characters, longer codes are accepted, and what is sent is the trimmed text.
        QTest::newRow("five") << "12345" << false << "";
        QTest::newRow("six, spaced") << "  123456\t " << true << "123456";
        QTest::newRow("letters") << "abcdef" << true << "abcdef";
        QTest::newRow("ten") << "1234567890" << true << "1234567890";
        QTest::newRow("five and spaces") << " 12345 " << false << "";
    }
    void confirmRule() {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(QString, sent);
        ManualApp app;
        MfaEnrollView view(app.state, [] {});
        auto* code = child<QLineEdit>(&view, "code");
        QCOMPARE(code->placeholderText(), QStringLiteral("6-digit code"));
        code->setText(typed);
        QCOMPARE(child<QPushButton>(&view, "confirm")->isEnabled(), enabled);
        // Return goes through the same rule as the button, so a disabled confirm sends nothing.
        QTest::keyClick(code, Qt::Key_Return);
        app.finish();
        std::vector<std::string> codes;
        for (const auto& c : app.daemon.commands())
            if (c.command == CommandType::mfaEnrollConfirm) codes.push_back(c.mfaCode.value_or(""));
        // Exactly one confirm command is sent when the button was enabled, carrying the trimmed
        // code, and none otherwise.
        QCOMPARE(codes, enabled ? std::vector<std::string>{sent.toStdString()} : std::vector<std::string>{});
    }

    void confirmInFlightThenRefusedThenAccepted() {
        ManualApp app;
        int done = 0;
        MfaEnrollView view(app.state, [&] { ++done; });
        auto* code = child<QLineEdit>(&view, "code");
        auto* confirm = child<QPushButton>(&view, "confirm");
        QCOMPARE(confirm->text(), QStringLiteral("Confirm"));
        app.daemon.answer(CommandType::mfaEnrollConfirm, PipeResponse::fail("Invalid code."));
        code->setText("123456");
        QTest::keyClick(code, Qt::Key_Return);
        QCOMPARE(confirm->text(), QStringLiteral("Verifying…"));
        QVERIFY(!confirm->isEnabled());
        // A second Return while verifying is ignored, and only the first exchange stays pending.
        QTest::keyClick(code, Qt::Key_Return);
        QCOMPARE(app.ipc.pending(), size_t(1));
        app.finish();
        QVERIFY(eventually([&] { return visible(&view, "error"); }));
        QCOMPARE(text(&view, "error"), QStringLiteral("Invalid code."));
        // After a refusal the code field is cleared, so the next attempt starts from an empty
        // field.
        QCOMPARE(code->text(), QString());
        QCOMPARE(confirm->text(), QStringLiteral("Confirm"));
        QCOMPARE(done, 0);

        app.daemon.answer(CommandType::mfaEnrollConfirm, PipeResponse::ok());
        code->setText("654321");
        // The second attempt hides the old error as soon as it is submitted. Its success calls
        // done, and the daemon has then seen two confirm commands.
        view.submit();
        QVERIFY(!visible(&view, "error"));
        app.finish();
        QVERIFY(eventually([&] { return done == 1; }));
        QCOMPARE(app.daemon.count(CommandType::mfaEnrollConfirm), size_t(2));
    }

    void codeAndUriStayOutOfTheLog() {
        // The capture starts before the app exists, so lines logged while the state is built are
        // checked too.
        AppLogCapture log;
        ManualApp app;
        TunnelStatus s;
        s.mfaEnrollmentOpen = true;
        s.mfaEnrollmentUri = enrollmentUri;
        app.deliver(s);
        MfaEnrollView view(app.state, [] {});
        child<QLineEdit>(&view, "code")->setText("314159");
        view.submit();
        app.finish();
        for (const auto& line : log.lines()) {
            QVERIFY(line.find("JBFHX9CSUMMI2IFV") == std::string::npos);
            QVERIFY(line.find("314159") == std::string::npos);
        }
    }

    void mfaCancelSendsNothing() {
        ManualApp app;
        int done = 0;
        MfaEnrollView view(app.state, [&] { ++done; });
        child<QLineEdit>(&view, "code")->setText("123456");
        QTest::mouseClick(child<QPushButton>(&view, "cancel"), Qt::LeftButton);
        QCOMPARE(done, 1);
        QCOMPARE(app.ipc.pending(), size_t(0));
    }

    // -- About -------------------------------------------------------------

    void aboutShowsASnapshot_data() {
        QTest::addColumn<QString>("url");
        // An empty url and a reachable value of -1 are passed as nullopt below. With no address
        // the label shows "—", the dot is grey, and the status reads "Checking backend…".
        QTest::addColumn<int>("reachable"); // -1 absent
        QTest::addColumn<QString>("address");
        QTest::addColumn<QColor>("dot");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing yet") << "" << -1 << "—" << toQColor(palette::systemGrey) << "Checking backend…";
        QTest::newRow("reachable") << "vpn.example.com" << 1 << "vpn.example.com" << QColor::fromRgbF(0, 0.78f, 0.45f)
                                   << "Backend reachable";
        QTest::newRow("unreachable") << "vpn.example.com" << 0 << "vpn.example.com"
                                     << QColor::fromRgbF(0.9f, 0.3f, 0.3f) << "Backend unreachable";
    }
    void aboutShowsASnapshot() {
        QFETCH(QString, url);
        QFETCH(int, reachable);
        QFETCH(QString, address);
        QFETCH(QColor, dot);
        QFETCH(QString, line);
        int sends = 0;
        // The version string is passed in as given, and the label prefixes it with "Version".
        AboutView view("1.11.16", url.isEmpty() ? std::nullopt : std::optional<std::string>(url.toStdString()),
                       reachable < 0 ? std::nullopt : std::optional<bool>(reachable == 1), [&] { ++sends; });
        QCOMPARE(view.width(), 340);
        QCOMPARE(text(&view, "name"), QStringLiteral("Tessaron"));
        QCOMPARE(text(&view, "version"), QStringLiteral("Version 1.11.16"));
        QCOMPARE(text(&view, "address"), address);
        QVERIFY(child<QLabel>(&view, "address")->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(child<Dot>(&view, "dot")->colour(), dot);
        QCOMPARE(text(&view, "statusLine"), line);
        QCOMPARE(text(&view, "note"), QStringLiteral("Sends a redacted, Tessaron-only log bundle for support."));
        auto* send = child<QPushButton>(&view, "sendLogs");
        QCOMPARE(send->text(), QStringLiteral("Send diagnostic logs"));
        QVERIFY(!visible(&view, "sent"));
        // Each click sends once, and the button stays enabled after "Sent" appears, so logs can be
        // sent again.
        QTest::mouseClick(send, Qt::LeftButton);
        QTest::mouseClick(send, Qt::LeftButton);
        QCOMPARE(sends, 2);
        QVERIFY(visible(&view, "sent"));
        QCOMPARE(text(&view, "sent"), QStringLiteral("Sent"));
        QVERIFY(send->isEnabled());
    }

    // -- One window of a kind ---------------------------------------------

    void doneClosesOnlyItsOwnWindow() {
        WindowSlot slot("Two-factor setup");
        std::function<void()> firstDone;
        // show() returns true only when it built a new window. The factory receives the done
        // callback bound to that window.
        QVERIFY(slot.show([&](std::function<void()> done) {
            firstDone = done;
            return new QLabel("first");
        }));
        QWidget* first = slot.window();
        QCOMPARE(first->windowTitle(), QStringLiteral("Two-factor setup"));
        // While a window is open, show() returns false without calling the factory; the qFatal
        // would abort the run if it did.
        QVERIFY(!slot.show([](std::function<void()>) -> QWidget* { qFatal("built twice"); }));
        QCOMPARE(slot.window(), first);
        // The window offers no minimise or maximise buttons, and its minimum and maximum sizes are
        // equal, so it cannot be resized.
        QVERIFY(!(first->windowFlags() & Qt::WindowMinMaxButtonsHint));
        QCOMPARE(first->minimumSize(), first->maximumSize());

        slot.close();
        QVERIFY(!slot.window());
        QVERIFY(slot.show([](std::function<void()>) { return new QLabel("second"); }));
        QWidget* second = slot.window();
        // The first window's done runs after that window was replaced. It must leave the second
        // window open, which shows done closes only the window it was made for.
        firstDone();
        QCOMPARE(slot.window(), second);
        QVERIFY(second->isVisible());
    }

    void shellOpensAndClosesWindowsWithTheStatus() {
        ScriptedDaemon daemon;
        TunnelStatus s;
        s.registrationIsActive = true;
        s.backendUnconfigured = true;
        daemon.setStatus(s);
        // The shell talks to the scripted daemon, and its status count rises without any test
        // action; the tests wait for that count to climb.
        AppDelegate shell(AppShellOptions{daemon.clientOptions(), 100ms});
        shell.applicationDidFinishLaunching();

        // Unconfigured: the server-address window opens once by itself.
        QVERIFY(eventually([&] { return shell.backendUrlWindow() != nullptr; }));
        QCOMPARE(shell.backendUrlWindow()->windowTitle(), QStringLiteral("Connect to your Tessaron server"));
        // Once the user has closed the window, at least three later status exchanges must pass
        // without it reopening, although the status still says unconfigured.
        shell.backendUrlWindow()->close();
        QVERIFY(!shell.backendUrlWindow());
        const size_t statuses = daemon.count(CommandType::status);
        QVERIFY(eventually([&] { return daemon.count(CommandType::status) >= statuses + 3; }));
        QVERIFY(!shell.backendUrlWindow());
        // The icon's action opens it again, and no popover. (Without a tray,
        // as here, the app's own window appearing at launch synced once.)
        const size_t synced = daemon.count(CommandType::syncStatus);
        // With the backend unconfigured, the icon's action opens the server-address window and
        // sends no syncStatus.
        shell.togglePopover();
        QVERIFY(shell.backendUrlWindow());
        QCOMPARE(daemon.count(CommandType::syncStatus), synced);

        // Configured: it closes; enrolment open: the two-factor window.
        s.backendUnconfigured = false;
        s.mfaEnrollmentOpen = true;
        daemon.setStatus(s);
        // One status change closes the server-address window and opens the two-factor window.
        QVERIFY(eventually([&] { return !shell.backendUrlWindow() && shell.mfaEnrollWindow(); }));
        QCOMPARE(shell.mfaEnrollWindow()->windowTitle(), QStringLiteral("Two-factor setup"));
        // Closed by the user while the flag stays: it stays closed.
        shell.mfaEnrollWindow()->close();
        const size_t more = daemon.count(CommandType::status);
        QVERIFY(eventually([&] { return daemon.count(CommandType::status) >= more + 3; }));
        QVERIFY(!shell.mfaEnrollWindow());
        s.mfaEnrollmentOpen = false;
        daemon.setStatus(s);
        QVERIFY(eventually([&] { return !shell.state().status().mfaEnrollmentOpen; }));
        s.mfaEnrollmentOpen = true;
        daemon.setStatus(s);
        QVERIFY(eventually([&] { return shell.mfaEnrollWindow() != nullptr; }));
        s.mfaEnrollmentOpen = false;
        daemon.setStatus(s);
        QVERIFY(eventually([&] { return !shell.mfaEnrollWindow(); }));
    }

    void aboutWindowIsASnapshotAndOneAtATime() {
        ScriptedDaemon daemon;
        TunnelStatus s;
        s.registrationIsActive = true;
        s.backendUrl = "vpn.example.com";
        s.backendReachable = true;
        daemon.setStatus(s);
        AppDelegate shell(AppShellOptions{daemon.clientOptions(), 100ms});
        shell.applicationDidFinishLaunching();
        // The shell must have applied this exact status before About opens, or the snapshot could
        // show an older one.
        QVERIFY(eventually([&] { return shell.state().status() == s; }));
        shell.showAbout();
        QWidget* about = shell.aboutWindow();
        QVERIFY(about);
        QCOMPARE(about->windowTitle(), QStringLiteral("About Tessaron"));
        QCOMPARE(text(about, "address"), QStringLiteral("vpn.example.com"));
        QCOMPARE(text(about, "statusLine"), QStringLiteral("Backend reachable"));

        s.backendReachable = false;
        daemon.setStatus(s);
        QVERIFY(eventually([&] { return shell.state().status() == s; }));
        // The window opened before the change keeps the old text, because it holds a snapshot
        // taken when it opened.
        QCOMPARE(text(about, "statusLine"), QStringLiteral("Backend reachable"));
        shell.showAbout();
        // A second showAbout while the window is open returns the same window instead of building
        // another.
        QCOMPARE(shell.aboutWindow(), about);
        QTest::mouseClick(child<QPushButton>(about, "sendLogs"), Qt::LeftButton);
        QVERIFY(eventually([&] { return daemon.count(CommandType::sendLogs) == 1; }));

        about->close();
        // After a close, a new window is built from the current status, and its "sent" label
        // starts hidden again.
        shell.showAbout();
        QVERIFY(shell.aboutWindow() != about);
        QCOMPARE(text(shell.aboutWindow(), "statusLine"), QStringLiteral("Backend unreachable"));
        QVERIFY(!visible(shell.aboutWindow(), "sent"));
    }
};

// QTEST_MAIN creates the QApplication that the widget and window tests need before running every
// private slot.
QTEST_MAIN(WindowsTest)
#include "WindowsTest.moc"
