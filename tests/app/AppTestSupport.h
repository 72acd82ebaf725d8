#pragma once
// What the app's Qt tests share: a scripted daemon on a private socket that
// answers every status request with the status it holds, and an AppState
// wired to it with a real worker and the Qt main thread.
#include <QTest>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FakeDaemon.h"
#include "app/core/AppState.h"
#include "app/core/SerialQueue.h"
#include "app/ui/MainThreadExecutor.h"

namespace tessaron::test {

class ScriptedDaemon {
public:
    ScriptedDaemon();

    void setStatus(const TunnelStatus& status);
    // The answer to every later request of that command; success by default.
    void answer(CommandType command, PipeResponse response);
    // The step that answers every later request of that command.
    void answerWith(CommandType command, FakeDaemon::Step step);
    // From now on every request is read and never answered.
    void neverAnswer();
    // The requests received so far, decoded, in order.
    std::vector<PipeCommand> commands() const;
    size_t count(CommandType command) const;
    IpcClientOptions clientOptions() const;
    const std::string& socketPath() const { return socketPath_; }

private:
    FakeDaemon::Step respond(const PipeCommand& command);

    TempDir dir_;
    std::string socketPath_;
    mutable std::mutex mutex_;
    TunnelStatus status_;
    std::map<CommandType, FakeDaemon::Step> answers_;
    bool silent_ = false;
    FakeDaemon daemon_;
};

struct RecordingNotifier : Notifier {
    std::vector<std::pair<std::string, std::string>> posts;
    void post(const std::string& title, const std::string& body) override { posts.emplace_back(title, body); }
};

// Waits on the Qt event loop for up to ten seconds.
template <class Condition>
bool eventually(Condition condition) {
    return QTest::qWaitFor(condition, 10000);
}

struct AppStateFixture {
    ScriptedDaemon daemon;
    MainThreadExecutor main;
    SerialQueue ipc{"test.ipc"}; // stops before main goes
    RecordingNotifier notifier;
    std::unique_ptr<AppState> state = std::make_unique<AppState>(IpcClient(daemon.clientOptions()), ipc, main, notifier);

    // Makes status the daemon's and waits until the state shows it.
    bool deliver(const TunnelStatus& status);
};

} // namespace tessaron::test
