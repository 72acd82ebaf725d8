#pragma once
// The app's one observable state: the daemon's last status, the texts the
// views show, the profiles with a command in flight, and whether the daemon
// answered at all. Every operation starts on the main thread, makes its
// socket exchange as a task on the serial IPC worker, and comes back to the
// main thread to write the observable values.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core/Executor.h"
#include "app/core/IpcClient.h"
#include "app/core/Notifier.h"
#include "ipc/IpcMessages.h"

namespace tessaron {

// A copy of the observable values, which the view models are computed from.
struct AppSnapshot {
    TunnelStatus status;
    std::optional<std::string> lastError;
    std::optional<std::string> lanConflictMessage;
    std::set<std::string> busyProfiles;
    bool daemonReachable = true;
};

class AppState {
public:
    enum class Field { status, lastError, lanConflictMessage, busyProfiles, daemonReachable };
    // Called on the main thread after every assignment of an observable
    // value, also when the new value equals the old one.
    using Observer = std::function<void(Field)>;
    using ObserverId = uint64_t;
    // The outcome of an operation the caller waits for: absent on success,
    // else the text to show. Called on the main thread.
    using TextResult = std::function<void(std::optional<std::string>)>;

    // ipcQueue runs the exchanges one at a time; mainThread runs everything
    // else. Both executors and the notifier must outlive the tasks this
    // object posts to them. Tasks that run after this object is gone do
    // nothing. Construct, use and destroy it on the main thread. The
    // exchanges use client's options, under an abandonment of their own.
    AppState(IpcClient client, Executor& ipcQueue, Executor& mainThread, Notifier& notifier);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const TunnelStatus& status() const { return status_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<std::string>& lanConflictMessage() const { return lanConflictMessage_; }
    std::set<std::string> busyProfiles() const;
    bool isBusy(const std::string& profile) const { return busy_.count(profile) != 0; }
    bool daemonReachable() const { return daemonReachable_; }
    AppSnapshot snapshot() const;

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    // syncStatus when sync is true (a heartbeat and an update check first),
    // else status. Every call makes its own exchange.
    void refresh(bool sync);
    void connect(const std::string& profile);
    void disconnect(const std::string& profile);
    void deleteProfile(const std::string& profile);
    void disconnectAll();
    void registerClient();
    void sendLogs();
    // done, when given, hears the outcome after the error line has it.
    void uploadConfig(const std::string& profile, const std::string& content, TextResult done = {});
    void setBackendUrl(const std::string& dns, TextResult done);
    void mfaEnrollConfirm(const std::string& code, TextResult done);
    // The conflict alert was dismissed.
    void clearLanConflictMessage();

    // What a failed exchange tells the user: the daemon's sentence as it
    // came, or a sentence of the app's own for a failure of the exchange.
    static std::string userText(const std::exception& failure);
    static constexpr const char* couldNotTalk = "Tessaron could not talk to its background service.";
    static constexpr const char* unreadableReply = "The background service sent an answer Tessaron could not read.";

    // For the end of the app: the exchange in flight ends at once (its
    // socket shut down), nothing queued starts, and no outcome comes back.
    // The worker is then free to stop without waiting on the daemon.
    void abandonExchanges();

private:
    // What a queued exchange hands back to the main thread; empty for nothing.
    using Finish = std::function<void(AppState&)>;
    using Job = std::function<Finish(const IpcClient&)>;

    void enqueue(Job job);
    void apply(TunnelStatus next);
    void run(const std::string& profile, std::function<void(const IpcClient&)> operation);
    void endRun(const std::string& profile, const std::optional<std::string>& error,
                const std::optional<std::string>& conflict);
    void publish(Field field);
    void setStatus(TunnelStatus status);
    // profile: the profile the text is about; the text goes with it.
    void setLastError(std::optional<std::string> text, std::optional<std::string> profile = std::nullopt);
    void setLanConflictMessage(std::optional<std::string> text);
    void setDaemonReachable(bool reachable);

    // Shared with the copies of the client the queued tasks hold.
    std::shared_ptr<IpcAbandon> abandon_ = std::make_shared<IpcAbandon>();
    IpcClient client_;
    Executor& ipcQueue_;
    Executor& mainThread_;
    Notifier& notifier_;

    TunnelStatus status_;
    std::optional<std::string> lastError_;
    std::optional<std::string> lastErrorProfile_;
    std::optional<std::string> lanConflictMessage_;
    // Counted, so two commands for one profile keep it busy until both end.
    std::map<std::string, int> busy_;
    bool daemonReachable_ = true;
    bool claimInFlight_ = false;

    std::vector<std::pair<ObserverId, Observer>> observers_;
    ObserverId nextObserverId_ = 1;
    // Tasks hold it weakly; it expires when this object goes.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace tessaron
