#include "app/ui/AppDelegate.h"

#include "app/core/AppLog.h"
#include "app/core/AppVersion.h"
#include "app/ui/AboutView.h"
#include "app/ui/MfaEnrollView.h"
#include "app/ui/BrandAssets.h"
#include "app/ui/FallbackWindow.h"
#include "app/ui/PopoverWindow.h"
#include "app/ui/PopupView.h"
#include "app/ui/ProfileFile.h"
#include "app/ui/ServerUrl.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>

namespace tessaron {

namespace {
constexpr int fallbackFrameRoom = 48;
}

AppDelegate::AppDelegate(AppShellOptions options, QObject* parent)
    : QObject(parent), pollInterval_(options.pollInterval),
      administrator_(options.administrator ? options.administrator() : true), client_(std::move(options.ipc)), state_(client_, ipcQueue_, mainThread_, notifications_) {
    // Every way the event loop ends (Quit, a signal, the session ending)
    // passes here once.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() {
    if (statusObserver_) state_.removeObserver(statusObserver_);
    // The views observe the state: they go first.
    popover_.reset();
    fallbackWindow_.reset();
}

QIcon AppDelegate::statusIcon(bool connected) { return BrandAssets::shared().statusIcon(connected); }

void AppDelegate::applicationDidFinishLaunching() {
    QPointer<AppDelegate> self(this);
    PopupCallbacks callbacks;
    callbacks.onUploadConfig = [self] {
        if (self) self->uploadConfig();
    };
    callbacks.onAbout = [self] {
        if (self) self->showAbout();
    };
    callbacks.onUnlockMfa = [self](const std::string& url) {
        if (self) self->openUnlockUrl(url);
    };
    callbacks.onQuit = [] { QCoreApplication::quit(); };

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        popupView_ = new PopupView(state_, std::move(callbacks));
        popover_ = std::make_unique<PopoverWindow>(popupView_);
        connect(popover_.get(), &PopoverWindow::heightLimitChanged, popupView_, &PopupView::setHeightLimit);
        statusItem_ = std::make_unique<QSystemTrayIcon>(statusIcon(false));
        connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) togglePopover();
        });
        statusItem_->show();
    } else {
        appLog("no system tray is running: showing Tessaron in a window of its own");
        popupView_ = new PopupView(state_, std::move(callbacks));
        fallbackWindow_ = std::make_unique<FallbackWindow>(popupView_);
        // The window's frame is the desktop's and unknown before it shows:
        // room for a title bar is kept below the screen's available height.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            popupView_->setHeightLimit(screen->availableGeometry().height() - fallbackFrameRoom);
        fallbackWindow_->setWindowTitle(QStringLiteral("Tessaron"));
        fallbackWindow_->setWindowIcon(statusIcon(false));
        connect(fallbackWindow_.get(), &FallbackWindow::opened, this, &AppDelegate::popoverOpening);
        // Without an icon there is no other way to quit: closing the window
        // ends the app as Quit does, and the launcher brings it back.
        connect(fallbackWindow_.get(), &FallbackWindow::closed, this, [] { QCoreApplication::quit(); });
    }

    statusObserver_ = state_.addObserver([this](AppState::Field field) {
        if (field == AppState::Field::status) statusChanged();
        if (field == AppState::Field::daemonReachable) showIcon();
    });
    statusChanged();

    state_.refresh(false);
    startPolling();
    if (fallbackWindow_) fallbackWindow_->present();
}

void AppDelegate::applicationWillTerminate() {
    if (offlineSent_) return;
    offlineSent_ = true;
    // Nothing waits for its answer any more; the worker then stops at once
    // instead of sitting out the exchange's time-out.
    state_.abandonExchanges();
    // On this thread, bounded by its own short time-out.
    client_.notifyOffline();
}

QWidget* AppDelegate::fallbackWindow() const { return fallbackWindow_.get(); }

void AppDelegate::statusChanged() {
    // The icon shows the connection of every status that arrives.
    showIcon();

    // The windows follow two flags, each only when it changes.
    const TunnelStatus& status = state_.status();
    if (mfaEnrollmentOpen_ != status.mfaEnrollmentOpen) {
        mfaEnrollmentOpen_ = status.mfaEnrollmentOpen;
        if (*mfaEnrollmentOpen_)
            showMfaEnroll();
        else
            mfaEnrollWindow_.close();
    }
    if (backendUnconfigured_ != status.backendUnconfigured) {
        backendUnconfigured_ = status.backendUnconfigured;
        if (!*backendUnconfigured_)
            backendUrlWindow_.close();
        else if (!backendUrlAutoShown_)
            showBackendUrl();
    }
}

void AppDelegate::closePopover() {
    if (popover_) popover_->close();
}

void AppDelegate::showAbout() {
    closePopover();
    const TunnelStatus& status = state_.status();
    // A snapshot: the window keeps these values while it is open.
    const std::optional<std::string> backendUrl = status.backendUrl;
    const std::optional<bool> reachable = status.backendReachable;
    QPointer<AppDelegate> self(this);
    aboutWindow_.show([&](std::function<void()>) -> QWidget* {
        return new AboutView(std::string(appVersion), backendUrl, reachable, [self] {
            if (self) self->state_.sendLogs();
        });
    });
}

void AppDelegate::showMfaEnroll() {
    if (!mfaEnrollWindow_.window()) closePopover();
    mfaEnrollWindow_.show([this](std::function<void()> done) -> QWidget* {
        return new MfaEnrollView(state_, std::move(done));
    });
}

void AppDelegate::showBackendUrl() {
    backendUrlAutoShown_ = true;
    if (!backendUrlWindow_.window()) closePopover();
    backendUrlWindow_.show([this](std::function<void()> done) -> QWidget* {
        return new BackendUrlView(state_, std::move(done),
                                  BackendUrlAccess{administrator_, [] { QCoreApplication::quit(); }});
    });
}

QString AppDelegate::statusText(const AppState& state) {
    if (!state.daemonReachable()) return QStringLiteral("Tessaron — service not running");
    const auto& tunnels = state.status().connectedTunnels;
    if (tunnels.empty()) return QStringLiteral("Tessaron — not connected");
    QStringList names;
    for (const auto& tunnel : tunnels) names << QString::fromStdString(tunnel.name);
    return QStringLiteral("Tessaron — connected: ") + names.join(QStringLiteral(", "));
}

void AppDelegate::showIcon() {
    const QIcon icon = statusIcon(state_.status().isConnected);
    if (statusItem_) {
        statusItem_->setIcon(icon);
        statusItem_->setToolTip(statusText(state_));
    }
    if (fallbackWindow_) fallbackWindow_->setWindowIcon(icon);
}

bool AppDelegate::popoverShown() const { return popover_ && popover_->isVisible(); }

void AppDelegate::startPolling() {
    pollTimer_.stop();
    pollTimer_.disconnect();
    pollTimer_.setInterval(pollInterval_);
    connect(&pollTimer_, &QTimer::timeout, this, &AppDelegate::pollTick);
    pollTimer_.start();
}

void AppDelegate::pollTick() {
    // While the popover is open it shows what its opening fetched.
    if (popoverShown()) return;
    state_.refresh(false);
    showIcon();
}

void AppDelegate::togglePopover() {
    if (state_.status().backendUnconfigured) {
        // Without a server there is nothing to show but the way to set one.
        showBackendUrl();
        return;
    }
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    if (popover_ && popover_->closedByIconClick()) return;
    showPopover();
}

void AppDelegate::popoverOpening() {
    // The window standing in for the popover may open while no server is
    // set, where the popover would not: it brings the way to set one.
    if (fallbackWindow_ && state_.status().backendUnconfigured) {
        showBackendUrl();
        return;
    }
    popupView_->prepareForOpening();
    // Every opening has the daemon send a heartbeat and check for updates.
    state_.refresh(true);
}

void AppDelegate::uploadConfig() {
    closePopover();
    const QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Choose a WireGuard .conf file to upload"),
                                                      QString(), QStringLiteral("WireGuard profiles (*.conf)"));
    if (!path.isEmpty()) uploadFile(path);
}

void AppDelegate::uploadFile(const QString& path) {
    const std::optional<ProfileFile> file = readProfileFile(path);
    // An unreadable file does nothing; the daemon judges name and text.
    if (!file) return;
    QPointer<AppDelegate> self(this);
    // The file picker closed the popover; it opens again with the outcome,
    // the new profile's row or the refusal on the error line.
    state_.uploadConfig(file->profileName, file->content, [self](const std::optional<std::string>&) {
        if (self) self->showPopover();
    });
}

void AppDelegate::showPopover() {
    if (fallbackWindow_) {
        fallbackWindow_->present();
        return;
    }
    if (!popover_ || popover_->isVisible()) return;
    popoverOpening();
    popover_->showBelow(statusItem_ ? statusItem_->geometry() : QRect());
}

void AppDelegate::openUnlockUrl(const std::string& url) {
    const QString text = QString::fromStdString(url);
    if (isOpenableServerUrl(text)) QDesktopServices::openUrl(QUrl(text, QUrl::StrictMode));
}

} // namespace tessaron
