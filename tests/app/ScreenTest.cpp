// The app as a person meets it on a real X server with a tray host (run
// through x-session.sh), against a scripted daemon: what every text stands
// on, measured from the screen's pixels; where the popover lies against the
// screen; the keys; the tray icon and its tooltip; what an action tells.
#include "AppTestSupport.h"

#include "app/ui/AppDelegate.h"
#include "app/ui/BackendUrlView.h"
#include "app/ui/PopoverWindow.h"
#include "app/ui/PopupView.h"
#include "app/ui/ProfileRow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QToolTip>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <fstream>
#include <map>

using namespace tessaron;
using namespace tessaron::test;
using namespace std::chrono_literals;

namespace {

double channel(int value) {
    const double v = value / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Relative luminance of an opaque colour, from the linear channels weighted 0.2126, 0.7152 and
// 0.0722. White gives 1.0 and black gives 0. Alpha is ignored.
double luminance(QRgb c) { return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c)); }

// Contrast ratio of two colours: (lighter + 0.05) / (darker + 0.05). The order of the arguments
// does not matter. Equal colours give 1, and black against white gives 1.05 / 0.05 = 21, so every
// result lies between 1 and 21.
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The window's pixels as the X server shows them.
QImage screenshot(QWidget* window) {
    // The window's rectangle in global coordinates. Grabbing window 0 reads the whole screen at
    // that rectangle, so anything lying over the window is captured too.
    const QRect g(window->mapToGlobal(QPoint(0, 0)), window->size());
    return window->screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
}

// Saves a picture under the build directory's app-shots folder, named after the given name. The
// folder is made first. The result of save is not checked, so a picture that cannot be written
// does not fail a test.
void keep(const QImage& image, const QString& name) {
    QDir().mkpath(QStringLiteral(TESSARON_BINARY_DIR "/app-shots"));
    image.save(QStringLiteral(TESSARON_BINARY_DIR "/app-shots/%1.png").arg(name));
}

// The text a widget shows.
QString shownText(QWidget* w) {
    // The casts are tried in turn: label, then line edit, then button. An empty line edit reports
    // its placeholder, because that is what the screen shows. Any other widget gives an empty
    // string, which makes textContrasts skip it.
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().isEmpty() ? edit->placeholderText() : edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    return {};
}

// Takes the widget's text (and a field's hint) away; restore() puts them back.
struct Bare {
    // Not owned. It must outlive the Bare until restore() has run.
    QWidget* w;
    QString text, hint;
    // Each cast is checked on its own, so the widget's text is cleared for whichever of the three
    // kinds it is. Until restore() runs, a repaint shows only the widget's background, frame and
    // any icon.
    explicit Bare(QWidget* widget) : w(widget) {
        if (auto* label = qobject_cast<QLabel*>(w)) text = label->text(), label->setText({});
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            text = edit->text(), hint = edit->placeholderText(), edit->setText({}), edit->setPlaceholderText({});
        if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text(), button->setText({});
    }
    // Puts back exactly what the constructor took. For a widget of none of the three kinds it does
    // nothing.
    void restore() {
        if (auto* label = qobject_cast<QLabel*>(w)) label->setText(text);
        if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(text), edit->setPlaceholderText(hint);
        if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(text);
    }
};

// Every text shown in the window, with the contrast it has on the screen:
// the widget is taken twice, with its text and without it (same size, same
// place), and each pixel the text changes is compared with what was under it.
std::vector<std::pair<QString, double>> textContrasts(QWidget* window, const QImage& shot) {
    std::vector<std::pair<QString, double>> found;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Hidden widgets and widgets wholly covered by others are skipped, since nothing of them
        // reaches the screen.
        if (!w->isVisibleTo(window) || w->visibleRegion().isEmpty()) continue;
        const QString text = shownText(w);
        if (text.isEmpty()) continue;
        // The visible part, in the widget's own coordinates, is mapped into the window. This lets
        // it index the pixels of `shot`, which the caller took with the window's top-left at 0,0.
        const QRect visible = w->visibleRegion().boundingRect();
        const QRect area(w->mapTo(window, visible.topLeft()), visible.size());
        // The size limits are saved because setFixedSize overwrites both. Fixing the size keeps
        // the emptied widget from shrinking and re-laying out its neighbours. Without that, the
        // two pictures would compare pixels of different places.
        const QSize minimum = w->minimumSize(), maximum = w->maximumSize();
        w->setFixedSize(w->size());
        Bare taken(w);
        // Paints at once; the 150 ms wait lets the X server show the bare widget before it is
        // grabbed.
        w->repaint();
        QTest::qWait(150);
        const QImage bare = screenshot(window);
        // The text and the limits go back straight after the bare picture. The picture with text
        // is the caller's `shot` and is not taken again here.
        taken.restore();
        w->setMinimumSize(minimum);
        w->setMaximumSize(maximum);
        w->repaint();
        // The strongest change among all pixels in the area stands for the whole text. One black
        // glyph pixel over a white background gives 21. An area the text does not change at all
        // keeps the starting 1.
        double best = 1;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (shot.valid(x, y) && bare.valid(x, y))
                    best = std::max(best, contrast(shot.pixel(x, y), bare.pixel(x, y)));
        // Labelled with the object name and at most the first 30 characters of the text, quoted.
        found.emplace_back(w->objectName() + QStringLiteral(" \"") + text.left(30) + QStringLiteral("\""), best);
    }
    // Gives the last restored widget time to reach the screen before the caller grabs again.
    QTest::qWait(150);
    return found;
}

// Logs every text's ratio and collects those below 4.5:1, each as in `host "vpn…" at 3.20:1`. The
// entries are joined with "; ". An empty result means every text passed, and the tests assert on
// exactly that.
QString unreadable(QWidget* window, const QImage& shot) {
    QStringList low;
    for (const auto& [what, ratio] : textContrasts(window, shot)) {
        qInfo("%s: %.2f:1", qPrintable(what), ratio);
        if (ratio < 4.5) low << QStringLiteral("%1 at %2:1").arg(what).arg(ratio, 0, 'f', 2);
    }
    return low.join(QStringLiteral("; "));
}

// Runs the xdotool program and waits for it. Only exit code 0 counts as success; a program that
// cannot start or that crashes yields a negative code and so gives false.
bool xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0; }

// Moves the real X pointer, so the server itself sends the enter and hover events the rows react
// to. If xdotool fails, QVERIFY records the failure and returns from this helper only, not from
// the calling test.
void moveTo(QWidget* widget, QPoint local) {
    const QPoint p = widget->mapToGlobal(local);
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())}));
}

// The key is an X keysym name, as in "Return", "KP_Enter", "space" or "Tab", and it is sent to
// whichever window has the X input focus.
void press(const QString& key) { QVERIFY(xdotool({QStringLiteral("key"), key})); }

// Pixels of the keyboard focus's ring: a clear blue, which neither the
// panel, the text nor the delete control's red comes near.
int ringPixels(const QImage& image) {
    // A pixel counts when blue is above 200, blue exceeds red by more than 60, and green is above
    // 120. For example, (80, 160, 230) counts, while the red (220, 50, 50) and a grey (200, 200,
    // 200) do not.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            count += qBlue(c) > 200 && qBlue(c) > qRed(c) + 60 && qGreen(c) > 120;
        }
    return count;
}

// A pixel counts when red is above 180 and both green and blue are below 110. For example, (220,
// 60, 60) counts, and the ring's (80, 160, 230) does not.
int redPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            count += qRed(c) > 180 && qGreen(c) < 110 && qBlue(c) < 110;
        }
    return count;
}

// Whether a button is drawn as one that has neither the focus nor the
// default-button mark: the same as a plain button of its text, state and
// size drawn beside it.
bool looksPlain(QPushButton* button) {
    // The twin is a sibling with the same text, icon, font, palette, enabled state, auto-default
    // and size. Its NoFocus policy and setDefault(false) mean it cannot draw a focus or default
    // mark.
    QPushButton plain(button->text(), button->parentWidget());
    plain.setIcon(button->icon());
    plain.setIconSize(button->iconSize());
    plain.setFont(button->font());
    plain.setPalette(button->palette());
    plain.setEnabled(button->isEnabled());
    plain.setFocusPolicy(Qt::NoFocus);
    plain.setAutoDefault(button->autoDefault());
    plain.setDefault(false);
    plain.setFixedSize(button->size());
    // Applies the style before grabbing, so both buttons are drawn by the same rules.
    plain.ensurePolished();
    // Both are rendered off-screen by grab() and compared pixel for pixel, so any extra frame on
    // `button` makes the result false. The twin is destroyed when the function returns.
    return plain.grab().toImage() == button->grab().toImage();
}

// A status with registration active and the given profiles; every other field keeps its default.
TunnelStatus registered(std::vector<std::string> profiles) {
    TunnelStatus s;
    s.registrationIsActive = true;
    s.availableProfiles = std::move(profiles);
    return s;
}

// Gives "profile-1" up to "profile-<count>"; a count of 0 gives an empty list.
std::vector<std::string> numbered(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back("profile-" + std::to_string(i));
    return names;
}

} // namespace

// Each test calls launch() to get a fresh scripted daemon and app shell. cleanup() destroys both
// afterwards, so no window, tooltip or socket is carried from one test into the next.
class ScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedDaemon> daemon;
    // Destroyed before `daemon` in cleanup(), so the app never outlives the daemon it talks to
    // within a test. Only trayTellsTheState ends the daemon first, on purpose.
    std::unique_ptr<AppDelegate> shell;

    // The daemon is made first, so its socket path can go into the options before the shell
    // exists. The poll interval defaults to 100 ms; the tests that pass 1h leave, in effect, only
    // the first fetch. QVERIFY failures here return from launch only.
    void launch(const TunnelStatus& status, AppShellOptions options = {}, std::chrono::milliseconds poll = 100ms) {
        daemon = std::make_unique<ScriptedDaemon>();
        daemon->setStatus(status);
        options.ipc.socketPath = daemon->socketPath();
        options.pollInterval = poll;
        shell = std::make_unique<AppDelegate>(std::move(options));
        shell->applicationDidFinishLaunching();
        // The app is only usable once its state holds exactly the scripted status. The tray icon
        // is in place once the tray host has given it a geometry with a positive left edge.
        QVERIFY(eventually([&] { return shell->state().status() == status; }));
        QVERIFY(eventually([&] { return shell->statusItem()->geometry().left() > 0; }));
    }

    // Toggles only when the popover is closed, since toggling an open popover would close it. The
    // wait for a syncStatus command shows that opening asked the daemon for the status.
    void openPopover() {
        if (!shell->popoverShown()) shell->togglePopover();
        QVERIFY(shell->popoverShown());
        QVERIFY(QTest::qWaitForWindowExposed(shell->popover()));
        QVERIFY(eventually([&] { return daemon->count(CommandType::syncStatus) >= 1; }));
        // Let what the opening fetched draw.
        QTest::qWait(300);
    }

    PopupView* view() { return shell->popupView(); }
    // Looks a widget up by object name under the popup view. It returns nullptr when none has that
    // name, and callers that dereference the result rely on it existing.
    QWidget* child(const char* name) { return view()->findChild<QWidget*>(name); }

    // Returns the rows, not the buttons, whose "delete" control is visible within its row, in the
    // order of profileRows(). Tests compare the result with vectors of rows.
    std::vector<QWidget*> shownDeleteControls() {
        std::vector<QWidget*> shown;
        for (ProfileRow* row : view()->profileRows())
            if (auto* x = row->findChild<QToolButton*>("delete"); x && x->isVisibleTo(row)) shown.push_back(row);
        return shown;
    }

private slots:
    // The whole run stops here without a tray host or without an X server that xdotool can reach,
    // since every test needs both.
    void initTestCase() {
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY2(xdotool({QStringLiteral("getdisplaygeometry")}), "xdotool does not reach the X server");
        // A light desktop theme: the app's dark panels must not take their
        // text colours from it.
        QPalette light;
        // A light palette for the whole application. Any dark panel that left its text colours to
        // the palette would draw black text on dark grey, and unreadable() would report it.
        light.setColor(QPalette::Window, QColor(246, 245, 244));
        light.setColor(QPalette::WindowText, Qt::black);
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::Text, Qt::black);
        light.setColor(QPalette::Button, QColor(237, 237, 237));
        light.setColor(QPalette::ButtonText, Qt::black);
        light.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 128));
        QApplication::setPalette(light);
        // A steady caret: it shows in every picture, so it is not taken for text.
        QApplication::setCursorFlashTime(0);
    }

    // The tooltip is a window of its own and would outlive the shell. The 50 ms wait lets pending
    // events of the destroyed objects run before the next test.
    void cleanup() {
        QToolTip::hideText();
        shell.reset();
        daemon.reset();
        QTest::qWait(50);
    }

    // Typed text, placeholder, hint and buttons stand out from the panel.
    void serverAddressWindowIsReadable() {
        // An unconfigured backend makes the app open the server-address window instead of a usable
        // popover.
        TunnelStatus s;
        s.backendUnconfigured = true;
        launch(s);
        QVERIFY(eventually([&] { return shell->backendUrlWindow() != nullptr; }));
        QWidget* window = shell->backendUrlWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // No focus means no focus frame or caret in the first picture.
        if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
        QTest::qWait(300);
        QImage shot = screenshot(window);
        keep(shot, QStringLiteral("server-address-empty"));
        // Both states are measured before either is asserted, so both pictures are saved even when
        // the first fails.
        const QString empty = unreadable(window, shot);

        auto* host = window->findChild<QLineEdit*>("host");
        QVERIFY(host);
        host->setFocus();
        // Typed through key events into the field, so it shows text instead of its placeholder.
        QTest::keyClicks(host, QStringLiteral("vpn.example.com"));
        // Without the caret, which is no text.
        host->clearFocus();
        QTest::qWait(300);
        shot = screenshot(window);
        keep(shot, QStringLiteral("server-address-typed"));
        const QString filled = unreadable(window, shot);
        QVERIFY2(empty.isEmpty(), qPrintable(empty));
        QVERIFY2(filled.isEmpty(), qPrintable(filled));
    }

    void otherWindowsAreReadable() {
        // A status that opens the MFA enrolment window at launch, with a server address set and
        // reachable.
        TunnelStatus s = registered({"home"});
        s.mfaEnrollmentOpen = true;
        s.mfaEnrollmentUri = "otpauth://totp/Tessaron:alice?secret=JBFHX9CSUMMI2IFV&issuer=Tessaron";
        s.backendUrl = "vpn.example.com";
        s.backendReachable = true;
        // No status while the texts are taken away and back: it would draw them anew.
        launch(s, {}, 1h);
        QVERIFY(eventually([&] { return shell->mfaEnrollWindow() != nullptr; }));
        // Pass 0 measures the MFA window and pass 1 the About window. The screen is grabbed, so a
        // window lying over the one being measured would be counted as its pixels.
        for (int i = 0; i < 2; ++i) {
            // One at a time: About opens over the middle of the screen.
            if (i == 1) shell->showAbout();
            QWidget* window = i == 0 ? shell->mfaEnrollWindow() : shell->aboutWindow();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            window->activateWindow();
            if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
            QTest::qWait(300);
            const QImage shot = screenshot(window);
            // The picture is named after the window's title.
            keep(shot, window->windowTitle());
            const QString low = unreadable(window, shot);
            QVERIFY2(low.isEmpty(), qPrintable(window->windowTitle() + QStringLiteral(": ") + low));
            // The MFA window is hidden before About opens, so it cannot lie under or over About.
            // About stays open until cleanup().
            if (i == 0) window->hide();
        }
    }

    void conflictAlertIsReadable() {
        launch(registered({"home"}));
        // A failed connect that the daemon marks as a LAN conflict; connecting through the state
        // should then show the "alert" panel.
        PipeResponse conflict = PipeResponse::fail("Your network uses the same addresses as this VPN.");
        conflict.isLanConflict = true;
        daemon->answer(CommandType::connect, conflict);
        openPopover();
        shell->state().connect("home");
        QVERIFY(eventually([&] { return child("alert")->isVisible(); }));
        QTest::qWait(300);
        // Only the alert is grabbed and measured, with the alert standing in as the window for
        // textContrasts.
        const QImage shot = screenshot(child("alert"));
        keep(shot, QStringLiteral("popover-alert"));
        const QString low = unreadable(child("alert"), shot);
        QVERIFY2(low.isEmpty(), qPrintable(low));
    }

    // An account the daemon would refuse is told that an administrator must
    // set the address, with nothing to type; Quit is in reach either way, also
    // through the icon, which brings this window back while no server is set.
    void serverAddressWindowForEveryAccount_data() {
        // Run once as an administrator and once as an ordinary account. The `administrator` option
        // is a callback the shell asks.
        QTest::addColumn<bool>("administrator");
        QTest::newRow("administrator") << true;
        QTest::newRow("ordinary account") << false;
    }
    void serverAddressWindowForEveryAccount() {
        QFETCH(bool, administrator);
        TunnelStatus s;
        s.backendUnconfigured = true;
        AppShellOptions options;
        // Captures the row's value by copy, so the callback stays valid after this function
        // returns.
        options.administrator = [administrator] { return administrator; };
        launch(s, options);
        QVERIFY(eventually([&] { return shell->backendUrlWindow() != nullptr; }));
        QWidget* window = shell->backendUrlWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The explanation, the save button and the host field are all looked up before either
        // branch uses them.
        const QString explanation = window->findChild<QLabel*>("explanation")->text();
        auto* save = window->findChild<QPushButton*>("save");
        auto* host = window->findChild<QLineEdit*>("host");
        if (administrator) {
            QVERIFY(explanation.contains(QStringLiteral("Your administrator provided this")));
            QVERIFY(save->isVisible() && host->isVisible());
        } else {
            // An ordinary account must see exactly this message, with no field and no save button.
            QCOMPARE(explanation, QString::fromUtf8(BackendUrlView::administratorNeeded));
            QVERIFY(!save->isVisible() && !host->isVisible());
        }
        QTest::qWait(300);
        const QImage shot = screenshot(window);
        keep(shot, QStringLiteral("server-address-%1").arg(administrator ? "administrator" : "ordinary"));
        const QString low = unreadable(window, shot);
        QVERIFY2(low.isEmpty(), qPrintable(low));
        // Cancel closes the window, and the shell then reports no server-address window.
        auto* close = window->findChild<QPushButton*>("cancel");
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(eventually([&] { return shell->backendUrlWindow() == nullptr; }));
        // While no server is set, the icon's toggle brings the server-address window back instead
        // of a popover.
        shell->togglePopover();
        QVERIFY(eventually([&] { return shell->backendUrlWindow() != nullptr; }));
        auto* quit = shell->backendUrlWindow()->findChild<QPushButton*>("quit");
        QVERIFY2(quit && quit->isVisible(), "no Quit while no server is set");
        QCOMPARE(quit->text(), QStringLiteral("Quit Tessaron"));
    }

    // Every row the popover can show, on the screen.
    void popoverIsReadable() {
        // One status that makes many kinds of row appear at once: two connected tunnels, an
        // update, a deletable profile and an inactive registration with the backend reachable.
        TunnelStatus s = registered({"office", "home", "lab"});
        s.registrationIsActive = false;
        s.backendReachable = true;
        s.updateAvailable = true;
        s.deletableProfiles = {"lab"};
        s.connectedTunnels = {{"office", true, "root", std::nullopt}, {"home", false, "root", std::nullopt}};
        s.isConnected = true;
        launch(s);
        // A failed connect of "lab" leaves an error, so the error line is among the texts
        // measured. The error is awaited before the popover opens.
        daemon->answer(CommandType::connect, PipeResponse::fail("Could not resolve the endpoint host 'typo.example'"));
        shell->state().connect("lab");
        QVERIFY(eventually([&] { return shell->state().lastError().has_value(); }));
        openPopover();
        const QImage shot = screenshot(shell->popover());
        keep(shot, QStringLiteral("popover-rows"));
        const QString low = unreadable(shell->popover(), shot);
        QVERIFY2(low.isEmpty(), qPrintable(low));
    }

    // The popover stays inside the screen's available area; its header and
    // footer show; the list between them scrolls by wheel and by keys.
    void popoverStaysOnTheScreen_data() {
        // From no profiles up to thirty, which is more than fit; popoverStaysOnTheScreen checks
        // that thirty rows really overflow before it scrolls.
        QTest::addColumn<int>("profiles");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
        QTest::newRow("thirty") << 30;
    }
    void popoverStaysOnTheScreen() {
        QFETCH(int, profiles);
        launch(registered(numbered(profiles)));
        openPopover();
        QWidget* popover = shell->popover();
        // The available geometry leaves out the desktop's panels, so "contains" means the popover
        // is neither off-screen nor under a bar.
        const QRect available = popover->screen()->availableGeometry();
        const QRect frame = popover->geometry();
        qInfo("%d profiles: popover %dx%d at %d,%d on %dx%d", profiles, frame.width(), frame.height(), frame.x(),
              frame.y(), available.width(), available.height());
        const QImage shot = screenshot(popover);
        keep(shot, QStringLiteral("popover-%1-profiles").arg(profiles));
        QVERIFY2(available.contains(frame), "the popover leaves the screen");
        QVERIFY2(!frame.intersects(shell->statusItem()->geometry()), "the popover covers the icon");
        // Each of these must exist, lie inside the popover's frame and not be clipped: its visible
        // region must cover its whole size.
        for (const char* name : {"header", "footer", "quit", "upload", "about", "version"}) {
            QWidget* w = child(name);
            QVERIFY(w);
            const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
            QVERIFY2(frame.contains(global) && w->visibleRegion().boundingRect().size() == w->size(),
                     qPrintable(QStringLiteral("%1 is not wholly shown").arg(name)));
        }
        // Nothing is cut at the bottom: the last rows of pixels are the panel's.
        const QRgb panel = shot.pixel(2, shot.height() - 1);
        for (int y = shot.height() - 5; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                QVERIFY2((shot.pixel(x, y) | 0xff000000u) == (panel | 0xff000000u),
                         qPrintable(QStringLiteral("something is drawn at the bottom edge, at %1,%2").arg(x).arg(y)));
        // The footer's rectangle in popover coordinates. Its bottom must be at or above the last
        // row of the frame, which is height − 1.
        const QRect footer(child("footer")->mapTo(popover, QPoint(0, 0)), child("footer")->size());
        QVERIFY2(footer.bottom() <= frame.height() - 1, "the footer is cut");
        // A footer squeezed below its size hint would cut its buttons even when it lies inside the
        // frame.
        QVERIFY(child("footer")->height() >= child("footer")->sizeHint().height());

        // With fewer than thirty profiles no scrolling is tested: every row must be wholly
        // visible.
        if (profiles < 30) {
            // A short list takes only the room it needs.
            for (ProfileRow* row : view()->profileRows())
                QCOMPARE(row->visibleRegion().boundingRect().size(), row->size());
            return;
        }
        ProfileRow* last = view()->profileRows().back();
        // Guards the meaning of what follows: if the last row were already visible, scrolling
        // would prove nothing.
        QVERIFY2(last->visibleRegion().isEmpty(), "thirty rows fit on the screen: the test proves nothing");
        // The wheel over the list brings the last rows into view.
        moveTo(view()->profileRows().front(), QPoint(40, 10));
        // X button 5 is a wheel step down. Up to 40 steps are sent, stopping as soon as the last
        // row is wholly in view.
        for (int i = 0; i < 40 && last->visibleRegion().boundingRect().size() != last->size(); ++i) {
            QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("5")}));
            QTest::qWait(30);
        }
        QVERIFY2(last->visibleRegion().boundingRect().size() == last->size(), "the wheel does not scroll the list");
        QVERIFY(view()->profileRows().front()->visibleRegion().isEmpty());
        // Keys: Home and the arrows move the focus through the rows, and the
        // list follows it.
        view()->profileRows().back()->setFocus();
        press(QStringLiteral("Home"));
        QVERIFY(eventually([&] { return view()->profileRows().front()->hasFocus(); }));
        QVERIFY(eventually([&] {
            return view()->profileRows().front()->visibleRegion().boundingRect().size() ==
                   view()->profileRows().front()->size();
        }));
        // From row 0, 29 Downs reach the 30th and last row, at index 29.
        for (int i = 0; i < 29; ++i) press(QStringLiteral("Down"));
        QVERIFY(eventually([&] { return last->hasFocus(); }));
        QVERIFY(eventually([&] { return last->visibleRegion().boundingRect().size() == last->size(); }));
    }

    // Tab reaches the rows and the footer, each showing its focus; Return
    // and Space act on what has it.
    void keysReachEveryAction() {
        launch(registered({"home", "office"}));
        openPopover();
        QWidget* popover = shell->popover();
        // The home row and About are pictured without focus before any Tab is pressed, to compare
        // with their focused look later.
        ProfileRow* home = view()->profileRows()[0];
        QWidget* about = child("about");
        std::map<QWidget*, QImage> unfocused;
        for (QWidget* w : std::vector<QWidget*>{home, about}) {
            const QImage shot = screenshot(popover);
            unfocused[w] = shot.copy(QRect(w->mapTo(popover, QPoint(0, 0)), w->size()));
        }
        std::vector<QWidget*> reached;
        // Twelve Tabs cover the two rows, their controls and the footer. Only a change of focus is
        // recorded, so a focus that stays put appears once.
        for (int i = 0; i < 12; ++i) {
            press(QStringLiteral("Tab"));
            QTest::qWait(50);
            if (QWidget* f = QApplication::focusWidget(); f && (reached.empty() || reached.back() != f)) reached.push_back(f);
        }
        for (QWidget* w : {static_cast<QWidget*>(home), static_cast<QWidget*>(view()->profileRows()[1]), child("upload"),
                           about, child("quit")})
            QVERIFY2(std::find(reached.begin(), reached.end(), w) != reached.end(),
                     qPrintable(w->objectName() + QStringLiteral(" is not reached by Tab")));
        for (QWidget* w : std::vector<QWidget*>{home, about}) {
            // TabFocusReason makes the widget draw the keyboard focus, which focus given by a
            // mouse reason might not show.
            w->setFocus(Qt::TabFocusReason);
            QTest::qWait(200);
            const QImage focused = screenshot(popover).copy(QRect(w->mapTo(popover, QPoint(0, 0)), w->size()));
            QVERIFY2(focused != unfocused[w], qPrintable(w->objectName() + QStringLiteral(" shows no focus")));
        }
        home->setFocus(Qt::TabFocusReason);
        // Return on a profile row connects it, so exactly one connect reaches the daemon.
        press(QStringLiteral("Return"));
        QVERIFY(eventually([&] { return daemon->count(CommandType::connect) == 1; }));
        about->setFocus(Qt::TabFocusReason);
        // The X keysym for the space bar is "space". It presses About, and Escape must then close
        // that window.
        press(QStringLiteral("space"));
        QVERIFY(eventually([&] { return shell->aboutWindow() != nullptr; }));
        QVERIFY(QTest::qWaitForWindowExposed(shell->aboutWindow()));
        press(QStringLiteral("Escape"));
        QVERIFY2(eventually([&] { return shell->aboutWindow() == nullptr; }), "About does not close on Esc");
    }

    void conflictAlertTakesTheUsualKeys_data() {
        // X keysyms: KP_Enter is the keypad's Enter, distinct from Return.
        QTest::addColumn<QString>("key");
        QTest::newRow("Return") << QStringLiteral("Return");
        QTest::newRow("Enter") << QStringLiteral("KP_Enter");
        QTest::newRow("Space") << QStringLiteral("space");
        QTest::newRow("Escape") << QStringLiteral("Escape");
    }
    void conflictAlertTakesTheUsualKeys() {
        QFETCH(QString, key);
        launch(registered({"home"}));
        PipeResponse conflict = PipeResponse::fail("Your network uses the same addresses as this VPN.");
        conflict.isLanConflict = true;
        daemon->answer(CommandType::connect, conflict);
        openPopover();
        shell->state().connect("home");
        QVERIFY(eventually([&] { return child("alert")->isVisible(); }));
        QTest::qWait(200);
        // Each key must clear the state's LAN-conflict message, which in turn hides the alert.
        press(key);
        QVERIFY2(eventually([&] { return !shell->state().lanConflictMessage(); }),
                 qPrintable(key + QStringLiteral(" does not dismiss the alert")));
        QVERIFY(!child("alert")->isVisible());
    }

    // A name too long for its row can be read whole; the delete control
    // shows on the row under the pointer or with the focus, and only there.
    void longNamesAndTheDeleteControl() {
        // A name far longer than a row can show: 62 characters plus 20 x's.
        const std::string longName = "a-profile-with-a-name-far-too-long-for-the-row-of-the-popover-" + std::string(20, 'x');
        TunnelStatus s = registered({longName, "b", "c", "d"});
        s.deletableProfiles = {longName, "b", "c", "d"};
        launch(s);
        openPopover();
        const auto rows = view()->profileRows();
        // The row carries the whole name as its tooltip, and hovering must show it.
        QCOMPARE(rows[0]->toolTip(), QString::fromStdString(longName));
        moveTo(rows[0], QPoint(60, rows[0]->height() / 2));
        QVERIFY2(eventually([&] { return QToolTip::isVisible(); }), "no tooltip over a cut name");
        QCOMPARE(QToolTip::text(), QString::fromStdString(longName));
        // The pointer passes over every row in turn and stops on the last. Only that row may still
        // show a delete control.
        for (ProfileRow* row : rows) {
            moveTo(row, QPoint(60, row->height() / 2));
            QTest::qWait(40);
        }
        QVERIFY(eventually([&] { return shownDeleteControls() == std::vector<QWidget*>{rows.back()}; }));
        QCOMPARE(shownDeleteControls(), std::vector<QWidget*>{rows.back()});
        // Moving onto the header leaves no row under the pointer, so every control must go.
        moveTo(child("header"), QPoint(60, 10));
        QVERIFY2(eventually([&] { return shownDeleteControls().empty(); }), "a delete control stays");
        rows[1]->setFocus(Qt::TabFocusReason);
        QVERIFY(eventually([&] { return shownDeleteControls() == std::vector<QWidget*>{rows[1]}; }));
        // The control itself takes the focus next, and stays while it has it;
        // Return on it asks, and the question's Delete deletes.
        press(QStringLiteral("Tab"));
        QVERIFY(eventually([&] { return QApplication::focusWidget() == rows[1]->findChild<QToolButton*>("delete"); }));
        QCOMPARE(shownDeleteControls(), std::vector<QWidget*>{rows[1]});
        press(QStringLiteral("Return"));
        QVERIFY(eventually([&] { return child("deleteConfirm")->isVisible(); }));
        // The question's Delete button is focused directly and pressed with Return, which sends
        // the one delete.
        child("deleteConfirmDelete")->setFocus(Qt::TabFocusReason);
        press(QStringLiteral("Return"));
        QVERIFY(eventually([&] { return daemon->count(CommandType::deleteProfile) == 1; }));
        // Gives the deletion and the status that follows time to settle before hovering again.
        QTest::qWait(1000);
        // Hiding the popover while the pointer is on a row leaves no control
        // behind for the next opening.
        moveTo(rows[2], QPoint(60, rows[2]->height() / 2));
        // The popover is closed while row 2 is hovered, and the pointer is moved elsewhere while
        // it is closed.
        QVERIFY(eventually([&] { return shownDeleteControls() == std::vector<QWidget*>{rows[2]}; }));
        shell->togglePopover();
        QVERIFY(!shell->popoverShown());
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        QTest::qWait(100);
        openPopover();
        // Only the focus, which the popover gives back to where it was, may show one.
        for (QWidget* row : shownDeleteControls())
            QVERIFY2(row->isAncestorOf(QApplication::focusWidget()) || row->hasFocus(),
                     "a row the pointer left shows its delete control");
        QVERIFY(!rows[2]->hovering());
    }

    // No count of Tabs followed by Return, Enter or Space deletes a profile,
    // over opening after opening; and each opening's first Tab lands on the
    // same control, the first row, wherever the focus was at the last closing.
    void tabsAndReturnNeverDeleteAProfile() {
        // Every profile is deletable, so each row has a delete control among the Tab stops.
        TunnelStatus s = registered({"home", "office", "lab"});
        s.deletableProfiles = {"home", "office", "lab"};
        launch(s);
        // The pointer is parked at 5,700, so no row shows its control through hovering during the
        // walk.
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        std::vector<QWidget*> firstStops;
        // Opening after opening, from 1 Tab up to 10, each walk records where every Tab landed.
        for (int tabs = 1; tabs <= 10; ++tabs) {
            openPopover();
            std::vector<QWidget*> walk;
            for (int i = 0; i < tabs; ++i) {
                press(QStringLiteral("Tab"));
                QTest::qWait(50);
                walk.push_back(QApplication::focusWidget());
            }
            firstStops.push_back(walk.front());
            // Ten Tabs visit three rows, each followed by its control, then upload, about and
            // quit, and wrap to the first row again: ten stops in all.
            if (tabs == 10) {
                // Down the column as drawn, and round again.
                const auto rows = view()->profileRows();
                const std::vector<QWidget*> column{rows[0], rows[0]->deleteControl(), rows[1], rows[1]->deleteControl(),
                                                   rows[2], rows[2]->deleteControl(), child("upload"), child("about"),
                                                   child("quit"), rows[0]};
                QVERIFY2(walk == column, "Tab does not go down the column");
            }
            // The keys are pressed on whatever holds the focus after the Tabs. A key that opens
            // the delete question leaves the next keys to act on that question, and after every
            // key nothing may be deleted.
            for (const char* key : {"Return", "KP_Enter", "space", "Return"}) {
                // The footer's buttons open a file picker or a window, or
                // end the app: what they do is tested elsewhere.
                QWidget* focused = QApplication::focusWidget();
                if (focused == child("upload") || focused == child("about") || focused == child("quit")) break;
                press(QString::fromLatin1(key));
                QTest::qWait(150);
                QVERIFY2(daemon->count(CommandType::deleteProfile) == 0,
                         qPrintable(QStringLiteral("%1 Tabs and %2 deleted a profile").arg(tabs).arg(key)));
            }
            // Closes only if it is still open, since toggling would otherwise open it again.
            if (shell->popoverShown()) shell->togglePopover();
            QTest::qWait(100);
        }
        // Every opening's first Tab must land on the first row, whatever the previous opening left
        // focused.
        for (QWidget* first : firstStops)
            QVERIFY2(first == view()->profileRows().front(),
                     qPrintable(QStringLiteral("the first Tab lands on %1").arg(first ? first->objectName() : "nothing")));
    }

    // From the keys the delete control asks first, naming the profile, with
    // Cancel focused: Return, Enter, Space and Esc keep the profile; the
    // box's Delete removes it. The mouse's click on the control deletes at once.
    void keyboardDeletionAsksFirst() {
        TunnelStatus s = registered({"home", "office"});
        s.deletableProfiles = {"home", "office"};
        launch(s);
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        openPopover();
        ProfileRow* home = view()->profileRows()[0];
        ProfileRow* office = view()->profileRows()[1];
        auto* x = office->findChild<QToolButton*>("delete");
        // Focuses the office row, then presses Tab to move onto its delete control. Returns
        // whether the control got the focus.
        const auto focusDeleteControl = [&] {
            office->setFocus(Qt::TabFocusReason);
            press(QStringLiteral("Tab"));
            return eventually([&] { return QApplication::focusWidget() == x; });
        };
        // Pairs of the key that opens the question and the key that answers it. The answer always
        // meets the focused Cancel, so no pair may delete.
        const std::pair<const char*, const char*> askAndAnswer[] = {
            {"Return", "Return"}, {"KP_Enter", "Escape"}, {"space", "space"}, {"Return", "KP_Enter"}};
        for (const auto& [ask, answer] : askAndAnswer) {
            QVERIFY(focusDeleteControl());
            press(QString::fromLatin1(ask));
            QTest::qWait(300);
            QVERIFY2(daemon->count(CommandType::deleteProfile) == 0,
                     qPrintable(QStringLiteral("%1 deleted at once").arg(ask)));
            QWidget* confirm = child("deleteConfirm");
            QVERIFY2(confirm && confirm->isVisible(), "no question is asked");
            QVERIFY(qobject_cast<QLabel*>(child("deleteConfirmTitle"))->text().contains(QStringLiteral("office")));
            QCOMPARE(QApplication::focusWidget(), child("deleteConfirmCancel"));
            keep(screenshot(shell->popover()), QStringLiteral("popover-delete-question"));
            press(QString::fromLatin1(answer));
            QVERIFY2(eventually([&] { return !confirm->isVisible(); }),
                     qPrintable(QStringLiteral("%1 leaves the question").arg(answer)));
            QTest::qWait(200);
            QCOMPARE(daemon->count(CommandType::deleteProfile), size_t(0));
            // After each answer the focus goes back to the office row, not to its control or
            // elsewhere.
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(office));
        }
        QVERIFY(focusDeleteControl());
        press(QStringLiteral("Return"));
        QVERIFY(eventually([&] { return child("deleteConfirm")->isVisible(); }));
        // One Tab moves from the focused Cancel to the question's Delete.
        press(QStringLiteral("Tab"));
        QVERIFY(eventually([&] { return QApplication::focusWidget() == child("deleteConfirmDelete"); }));
        press(QStringLiteral("Return"));
        QVERIFY(eventually([&] { return daemon->count(CommandType::deleteProfile) == 1; }));
        // The names of all deleteProfile commands, in the order the daemon got them; a command
        // without a name gives "".
        const auto deleted = [&] {
            std::vector<std::string> names;
            for (const PipeCommand& c : daemon->commands())
                if (c.command == CommandType::deleteProfile) names.push_back(c.profileName.value_or(""));
            return names;
        };
        QCOMPARE(deleted(), std::vector<std::string>{"office"});
        QVERIFY(!child("deleteConfirm")->isVisible());
        // The mouse: one click on the shown control.
        QTest::qWait(500);
        moveTo(home, QPoint(60, home->height() / 2));
        auto* homeX = home->findChild<QToolButton*>("delete");
        QVERIFY(eventually([&] { return homeX->isVisible(); }));
        moveTo(homeX, homeX->rect().center());
        QTest::qWait(100);
        // A real click of X button 1 on the shown control must delete home at once, with no
        // question shown.
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(eventually([&] { return deleted() == std::vector<std::string>{"office", "home"}; }));
        QVERIFY(!child("deleteConfirm")->isVisible());
    }

    // The question shows whole over a list of one row.
    void deleteQuestionFitsAShortList() {
        TunnelStatus s = registered({"home"});
        s.deletableProfiles = {"home"};
        launch(s);
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        openPopover();
        ProfileRow* home = view()->profileRows()[0];
        // The question is opened from the keys, on the only row, through its delete control.
        home->setFocus(Qt::TabFocusReason);
        press(QStringLiteral("Tab"));
        QVERIFY(eventually([&] { return QApplication::focusWidget() == home->deleteControl(); }));
        press(QStringLiteral("Return"));
        QVERIFY2(child("deleteConfirm"), "no question is asked");
        QVERIFY(eventually([&] { return child("deleteConfirm")->isVisible(); }));
        QTest::qWait(200);
        keep(screenshot(shell->popover()), QStringLiteral("popover-delete-question-one-row"));
        QWidget* box = child("deleteConfirmBox");
        // The box's rectangle in view coordinates must lie wholly inside the view.
        QVERIFY2(view()->rect().contains(QRect(box->mapTo(view(), QPoint(0, 0)), box->size())),
                 "the question is cut");
        // Escape closes only the question; the popover stays open and nothing is deleted.
        press(QStringLiteral("Escape"));
        QVERIFY(eventually([&] { return !child("deleteConfirm")->isVisible(); }));
        QVERIFY(shell->popoverShown());
        QCOMPARE(daemon->count(CommandType::deleteProfile), size_t(0));
    }

    // The keyboard's focus on the delete control is a ring of its own; the
    // pointer over the row shows the red control without it.
    void deleteControlFocusDiffersFromHover() {
        TunnelStatus s = registered({"home", "office"});
        s.deletableProfiles = {"home", "office"};
        launch(s);
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        openPopover();
        ProfileRow* home = view()->profileRows()[0];
        auto* x = home->findChild<QToolButton*>("delete");
        QWidget* popover = shell->popover();
        // The control's rectangle in popover coordinates, grown by 2 pixels on each side, so a
        // ring drawn just outside the control is included.
        const auto around = [&] { return QRect(x->mapTo(popover, QPoint(0, 0)), x->size()).adjusted(-2, -2, 2, 2); };
        moveTo(home, QPoint(60, home->height() / 2));
        QVERIFY(eventually([&] { return x->isVisible(); }));
        QTest::qWait(200);
        const QImage hovered = screenshot(popover).copy(around());
        // The pointer leaves first, so the control hides and the focused picture owes nothing to
        // hovering.
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        QVERIFY(eventually([&] { return !x->isVisible(); }));
        home->setFocus(Qt::TabFocusReason);
        press(QStringLiteral("Tab"));
        QVERIFY(eventually([&] { return QApplication::focusWidget() == x; }));
        QTest::qWait(200);
        const QImage focused = screenshot(popover).copy(around());
        keep(hovered, QStringLiteral("delete-hovered"));
        keep(focused, QStringLiteral("delete-focused"));
        qInfo("ring pixels: hovered %d, focused %d; red: hovered %d, focused %d", ringPixels(hovered),
              ringPixels(focused), redPixels(hovered), redPixels(focused));
        // Hovering must draw red with no blue ring pixels; focus must draw a ring of more than 20
        // pixels and still show the red control.
        QVERIFY2(redPixels(hovered) > 10, "the pointer shows no red control");
        QCOMPARE(ringPixels(hovered), 0);
        QVERIFY2(ringPixels(focused) > 20, "the keyboard's focus on the delete control shows no ring");
        QVERIFY(redPixels(focused) > 10);
    }

    // The list's scroll bar is there only when the rows do not fit; a row
    // showing its delete control changes neither the bar nor the row.
    void scrollBarOnlyWhenRowsDoNotFit_data() {
        // Two rows fit and need no bar; thirty do not.
        QTest::addColumn<int>("profiles");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("two") << 2 << false;
        QTest::newRow("thirty") << 30 << true;
    }
    void scrollBarOnlyWhenRowsDoNotFit() {
        QFETCH(int, profiles);
        QFETCH(bool, scrolls);
        TunnelStatus s = registered(numbered(profiles));
        // Every profile can be deleted, so hovering any row shows its delete control.
        s.deletableProfiles = s.availableProfiles;
        launch(s);
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        openPopover();
        QScrollBar* bar = qobject_cast<QScrollArea*>(child("profileScroll"))->verticalScrollBar();
        QCOMPARE(bar->isVisible(), scrolls);
        // The first two rows are each hovered in turn; their size and the width of their name are
        // taken beforehand.
        for (ProfileRow* row : {view()->profileRows().front(), view()->profileRows()[1]}) {
            QWidget* name = row->findChild<QWidget*>("name");
            const QSize rowSize = row->size();
            const int nameWidth = name->width();
            moveTo(row, QPoint(60, row->height() / 2));
            QVERIFY(eventually([&] { return row->findChild<QToolButton*>("delete")->isVisible(); }));
            // Watched a while: a bar that comes and goes is the fault too.
            for (int i = 0; i < 40; ++i) {
                QVERIFY2(bar->isVisible() == scrolls,
                         scrolls ? "the scroll bar went" : "a scroll bar shows while the rows fit");
                QTest::qWait(15);
            }
            QCOMPARE(row->size(), rowSize);
            QCOMPARE(name->width(), nameWidth);
        }
    }

    // Return and Space press the focused button in every window, and only
    // the focused button looks it: no other keeps a focus or default mark.
    void everyWindowsButtonsTakeReturnAndSpace_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("key");
        // Eight window and button pairs, each with Return and with Space: sixteen rows, named as
        // in "administrator save space".
        const std::pair<const char*, const char*> buttons[] = {
            {"ordinary", "cancel"}, {"ordinary", "quit"}, {"administrator", "cancel"}, {"administrator", "quit"},
            {"administrator", "save"}, {"mfa", "cancel"}, {"mfa", "confirm"}, {"about", "sendLogs"}};
        for (const auto& [window, button] : buttons)
            for (const char* key : {"Return", "space"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(window, button, key)))
                    << QString::fromLatin1(window) << QString::fromLatin1(button) << QString::fromLatin1(key);
    }
    void everyWindowsButtonsTakeReturnAndSpace() {
        QFETCH(QString, window);
        QFETCH(QString, button);
        QFETCH(QString, key);
        TunnelStatus s;
        AppShellOptions options;
        // The two server-address variants differ only in the administrator callback. The others
        // start registered with a reachable server, and only "mfa" opens enrolment.
        if (window == QStringLiteral("ordinary") || window == QStringLiteral("administrator")) {
            s.backendUnconfigured = true;
            const bool administrator = window == QStringLiteral("administrator");
            options.administrator = [administrator] { return administrator; };
        } else {
            s = registered({"home"});
            s.backendUrl = "vpn.example.com";
            s.backendReachable = true;
            s.mfaEnrollmentOpen = window == QStringLiteral("mfa");
            if (s.mfaEnrollmentOpen) s.mfaEnrollmentUri = "otpauth://totp/Tessaron:alice?secret=JBFHX9CSUMMI2IFV&issuer=Tessaron";
        }
        // Polling every hour keeps a status fetch from redrawing the window during the test.
        launch(s, options, 1h);
        if (window == QStringLiteral("about")) shell->showAbout();
        const auto shown = [&]() -> QWidget* {
            if (window == QStringLiteral("about")) return shell->aboutWindow();
            if (window == QStringLiteral("mfa")) return shell->mfaEnrollWindow();
            return shell->backendUrlWindow();
        };
        QVERIFY(eventually([&] { return shown() != nullptr; }));
        QWidget* w = shown();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // The window must be active, because the keys xdotool sends go to the window that has the
        // X focus.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        // The fields are filled only where present and, for the host, visible.
        if (auto* host = w->findChild<QLineEdit*>("host"); host && host->isVisible())
            host->setText(QStringLiteral("vpn.example.com"));
        if (auto* code = w->findChild<QLineEdit*>("code")) code->setText(QStringLiteral("123456"));
        // The pointer is parked at 5,700, so no button shows a hover look in the comparison.
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("700")}));
        auto* target = w->findChild<QPushButton*>(button);
        QVERIFY(target && target->isVisible() && target->isEnabled());
        // By Tab at least once: only focus moved by the keys shows.
        for (int i = 0; i == 0 || (i < 12 && QApplication::focusWidget() != target); ++i) {
            press(QStringLiteral("Tab"));
            QTest::qWait(60);
        }
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(target));
        QTest::qWait(200);
        keep(screenshot(w), QStringLiteral("buttons-%1-%2").arg(window, button));
        // Only visible buttons are compared. The focused target must differ from its plain twin,
        // and every other button must match its own.
        for (QPushButton* b : w->findChildren<QPushButton*>()) {
            if (!b->isVisible()) continue;
            QVERIFY2(looksPlain(b) == (b != target),
                     qPrintable(b == target ? QStringLiteral("the focused %1 looks like any other button").arg(b->text())
                                            : QStringLiteral("%1 looks focused while %2 has the focus")
                                                  .arg(b->text(), target->text())));
        }
        // Read now: a button that closes its window is gone after the press.
        const QString failure = QStringLiteral("%1 does not press %2").arg(key, target->text());
        // Counts clicked signals from the target; exactly one press must arrive.
        QSignalSpy clicked(target, &QAbstractButton::clicked);
        press(key);
        QVERIFY2(eventually([&] { return clicked.count() == 1; }), qPrintable(failure));
    }

    // The tooltip says the state; both icons stand out on light and dark bars.
    void trayTellsTheState() {
        TunnelStatus s = registered({"home", "office"});
        launch(s);
        // The tooltip must follow each status the daemon gives, with tunnels named in the order
        // they are listed.
        QVERIFY(eventually([&] { return shell->statusItem()->toolTip() == QStringLiteral("Tessaron — not connected"); }));
        s.connectedTunnels = {{"office", true, "root", std::nullopt}};
        s.isConnected = true;
        daemon->setStatus(s);
        QVERIFY(eventually(
            [&] { return shell->statusItem()->toolTip() == QStringLiteral("Tessaron — connected: office"); }));
        s.connectedTunnels.push_back({"home", false, "root", std::nullopt});
        daemon->setStatus(s);
        QVERIFY(eventually(
            [&] { return shell->statusItem()->toolTip() == QStringLiteral("Tessaron — connected: office, home"); }));
        // With the daemon gone, the app must report the service as not running.
        daemon.reset();
        QVERIFY(eventually(
            [&] { return shell->statusItem()->toolTip() == QStringLiteral("Tessaron — service not running"); }));
    }

    void trayIconsStandOutOnAnyBar_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QColor>("bar");
        // Both icons on four bars, from white to black: eight rows, named as in "connected on
        // #2a2d33".
        for (bool connected : {false, true})
            for (QColor bar : {QColor(255, 255, 255), QColor(230, 230, 232), QColor(42, 45, 51), QColor(0, 0, 0)})
                QTest::newRow(qPrintable(QStringLiteral("%1 on %2").arg(connected ? "connected" : "disconnected",
                                                                         bar.name())))
                    << connected << bar;
    }
    void trayIconsStandOutOnAnyBar() {
        QFETCH(bool, connected);
        QFETCH(QColor, bar);
        // The icon is rendered at 36 and painted over a filled bar, as a tray would show it.
        const QImage icon = AppDelegate::statusIcon(connected).pixmap(36).toImage().convertToFormat(QImage::Format_ARGB32);
        QImage shown(icon.size(), QImage::Format_ARGB32);
        shown.fill(bar);
        {
            QPainter painter(&shown);
            painter.drawImage(0, 0, icon);
        }
        keep(shown, QStringLiteral("tray-%1-%2").arg(connected ? "connected" : "disconnected", bar.name().mid(1)));
        // The shape's edge must stand out: of the pixels the icon covers, a
        // good share differ from the bar by 3:1 or more.
        int covered = 0, standing = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x) {
                // Pixels that are mostly transparent, with alpha below 128, do not count as
                // covered.
                if (qAlpha(icon.pixel(x, y)) < 128) continue;
                ++covered;
                standing += contrast(shown.pixel(x, y), bar.rgb()) >= 3.0;
            }
        // More than 100 covered pixels shows the icon has a real shape. For example, 400 covered
        // with 160 at 3:1 or more gives 0.4, which passes.
        QVERIFY(covered > 100);
        const double share = double(standing) / covered;
        qInfo("%s icon on %s: %.0f%% of its pixels at 3:1 or more", connected ? "connected" : "disconnected",
              qPrintable(bar.name()), share * 100);
        QVERIFY2(share >= 0.4, qPrintable(QStringLiteral("only %1% of the icon stands out").arg(share * 100)));
    }

    // What the daemon says of a failed connect or upload reaches the popover
    // unchanged; the app's own failures read as sentences.
    void failuresReadAsSentences_data() {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("shown");
        // The enum values follow their order: refusal 0, garbage 1, noReply 2, gone 3. The switch
        // in failuresReadAsSentences uses these numbers.
        enum { refusal, garbage, noReply, gone };
        for (bool upload : {false, true}) {
            const char* what = upload ? "upload: " : "connect: ";
            // For a refusal, the expected text is also the daemon's own message, so it must reach
            // the popover unchanged.
            QTest::newRow(qPrintable(QString(what) + "refusal")) << upload << int(refusal)
                << QStringLiteral("Could not resolve the endpoint host 'typo.example'");
            QTest::newRow(qPrintable(QString(what) + "garbage")) << upload << int(garbage)
                << QStringLiteral("The background service sent an answer Tessaron could not read.");
            QTest::newRow(qPrintable(QString(what) + "no reply")) << upload << int(noReply)
                << QStringLiteral("The background service didn't respond in time.");
            QTest::newRow(qPrintable(QString(what) + "gone")) << upload << int(gone)
                << QStringLiteral("The Tessaron background service isn't running.");
        }
    }
    void failuresReadAsSentences() {
        QFETCH(bool, upload);
        QFETCH(int, answer);
        QFETCH(QString, shown);
        AppShellOptions options;
        // One-second timeouts make a stalled reply end in a timeout within the test.
        options.ipc.timeouts.connect = 1s;
        options.ipc.timeouts.uploadConfig = 1s;
        launch(registered({"home"}), options);
        const CommandType command = upload ? CommandType::uploadConfig : CommandType::connect;
        // The cases follow the enum's numbers. 0 refuses with the expected text, 1 sends JSON cut
        // off mid-value, 2 never replies, and 3 closes after reading the request.
        switch (answer) {
        case 0: daemon->answer(command, PipeResponse::fail(shown.toStdString())); break;
        case 1: daemon->answerWith(command, FakeDaemon::replyPayload("{\"Success\": tru")); break;
        case 2: daemon->answerWith(command, FakeDaemon::stall()); break;
        case 3: daemon->answerWith(command, FakeDaemon::closeAfterRequest()); break;
        }
        TempDir dir;
        const std::string path = dir.path() + "/typo-host.conf";
        // A small configuration file is written to upload. The connect rows never read it.
        std::ofstream(path) << "[Interface]\nAddress = 10.0.0.2/32\n";
        if (upload)
            shell->uploadFile(QString::fromStdString(path));
        else {
            openPopover();
            shell->state().connect("home");
        }
        // Shown where the action was taken, at once, without reopening.
        QVERIFY2(eventually([&] { return shell->popoverShown() && child("errorLine")->isVisible(); }),
                 "no error line shows");
        // The line must read exactly the expected sentence.
        QCOMPARE(qobject_cast<QLabel*>(child("errorLine"))->text(), shown);
    }

    // An error line goes once the profile it names has gone.
    void errorLineGoesWithItsProfile() {
        TunnelStatus s = registered({"home", "gone"});
        launch(s);
        // A failed connect leaves an error line that names the "gone" profile.
        daemon->answer(CommandType::connect, PipeResponse::fail("Failed to start 'gone'."));
        openPopover();
        shell->state().connect("gone");
        QVERIFY(eventually([&] { return child("errorLine")->isVisible(); }));
        s.availableProfiles = {"home"};
        daemon->setStatus(s);
        // Once the profile list no longer holds "gone", refreshing must hide the line and clear
        // the state's last error.
        shell->state().refresh(false);
        QVERIFY2(eventually([&] { return !child("errorLine")->isVisible(); }), "the error line outlives its profile");
        QVERIFY(!shell->state().lastError());
    }
};

// Makes the application object and runs every private slot in order, with cleanup() after each.
// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(ScreenTest)
#include "ScreenTest.moc"
