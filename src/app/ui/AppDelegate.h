#pragma once
// The app shell: the menu-bar icon, the popover, the status timer, the
// profile upload and the offline notice at the end. The status and every
// command live in AppState.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/AboutModel.h"
#include "app/core/AccountRights.h"
#include "app/core/AppState.h"
#include "app/core/IpcClient.h"
#include "app/core/MfaEnrollModel.h"
#include "app/core/SerialQueue.h"
#include "app/ui/BackendUrlView.h"
#include "app/ui/MainThreadExecutor.h"
#include "app/ui/Notifications.h"
#include "app/ui/WindowSlot.h"

class QSystemTrayIcon;
class QWidget;

namespace tessaron {

class FallbackWindow;
class PopoverWindow;
class PopupView;

struct AppShellOptions {
    IpcClientOptions ipc;
    // How often the status is fetched while the popover is closed.
    std::chrono::milliseconds pollInterval{5000};
    // Whether this account may set the server address.
    std::function<bool()> administrator = accountAdministersMachine;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(AppShellOptions options, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Puts the icon into the menu bar (or, without a tray, opens the app's
    // own window), asks for the first status and starts the timer.
    void applicationDidFinishLaunching();
    // Gives up on the exchange in flight and tells the daemon once that the
    // app goes; later calls do nothing.
    void applicationWillTerminate();

    // The icon's action.
    void togglePopover();
    // Uploads the profile in the file at path.
    void uploadFile(const QString& path);
    // Hands a two-factor URL from the server to the browser, https only.
    void openUnlockUrl(const std::string& url);

    void showAbout();
    void showMfaEnroll();
    void showBackendUrl();

    AppState& state() { return state_; }
    PopoverWindow* popover() const { return popover_.get(); }
    PopupView* popupView() const { return popupView_; }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    // The app's own window, used when no tray runs.
    QWidget* fallbackWindow() const;
    bool popoverShown() const;
    QWidget* aboutWindow() const { return aboutWindow_.window(); }
    QWidget* mfaEnrollWindow() const { return mfaEnrollWindow_.window(); }
    QWidget* backendUrlWindow() const { return backendUrlWindow_.window(); }

    // The menu-bar image for a connected or disconnected state.
    static QIcon statusIcon(bool connected);
    // The icon's tooltip: the product and the state it is in.
    static QString statusText(const AppState& state);

private:
    void startPolling();
    void pollTick();
    void uploadConfig();
    void showIcon();
    void statusChanged();
    void closePopover();
    // Opens the popover, or brings up the window standing in for it.
    void showPopover();
    // The popover, or the window standing in for it, opens.
    void popoverOpening();

    std::chrono::milliseconds pollInterval_;
    bool administrator_;
    IpcClient client_;
    // The worker stops before the main thread's executor goes, so no
    // exchange ends by posting to it after that.
    MainThreadExecutor mainThread_;
    SerialQueue ipcQueue_{"com.kestrom.tessaron.ipc"};
    Notifications notifications_;
    AppState state_;

    std::unique_ptr<PopoverWindow> popover_;
    PopupView* popupView_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<FallbackWindow> fallbackWindow_;
    // After the state: the windows' views observe it.
    WindowSlot aboutWindow_{QString::fromStdString(AboutModel{}.windowTitle)};
    WindowSlot mfaEnrollWindow_{QString::fromStdString(MfaEnrollModel{}.windowTitle)};
    WindowSlot backendUrlWindow_{QString::fromUtf8(BackendUrlView::title)};
    // The server-address window opens by itself once per run.
    bool backendUrlAutoShown_ = false;
    // The last values the windows followed; absent before the first status.
    std::optional<bool> mfaEnrollmentOpen_;
    std::optional<bool> backendUnconfigured_;
    QTimer pollTimer_;
    AppState::ObserverId statusObserver_ = 0;
    bool offlineSent_ = false;
};

} // namespace tessaron
