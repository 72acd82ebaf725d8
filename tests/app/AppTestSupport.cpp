/*
 * A scripted daemon for the app tests. A FakeDaemon listens on a socket inside a private temporary
 * directory, and it hands each request to respond. That method reads three things under the one
 * mutex: the silent flag, the per-command steps and the held status. The test thread changes these
 * through setStatus, answer, answerWith and neverAnswer while the daemon answers, so they share
 * that lock. commands and count decode the raw requests that the FakeDaemon has recorded.
 * AppStateFixture::deliver joins setStatus to a refresh and a wait.
 */
#include "AppTestSupport.h"

namespace tessaron::test {

// daemon_ is declared after every other member. It therefore starts last, when the socket path,
// mutex, status and answers it reads already exist, and it is destroyed first, before any of them.
ScriptedDaemon::ScriptedDaemon()
    : socketPath_(dir_.path() + "/tessaron.sock"), daemon_(socketPath_) {
    daemon_.setResponder([this](const PipeCommand& command) { return respond(command); });
}

// The order matters: silence overrides everything, then a step scripted for the command, then the
// defaults below.
FakeDaemon::Step ScriptedDaemon::respond(const PipeCommand& command) {
    std::lock_guard lock(mutex_);
    if (silent_) return FakeDaemon::stall();
    if (auto it = answers_.find(command.command); it != answers_.end()) return it->second;
    switch (command.command) {
    case CommandType::status:
    // Both status commands get the status held at that moment, so a setStatus between two requests
    // changes the second answer.
    case CommandType::syncStatus: return FakeDaemon::ok(status_.toJson());
    case CommandType::getConfigInfo: return FakeDaemon::ok(ConfigInfo{}.toJson());
    case CommandType::registerClient: return FakeDaemon::ok(RegistrationResult{true, std::nullopt}.toJson());
    // Every command with neither a script nor a case here succeeds with an empty answer.
    default: return FakeDaemon::ok();
    }
}

void ScriptedDaemon::setStatus(const TunnelStatus& status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void ScriptedDaemon::answer(CommandType command, PipeResponse response) {
    answerWith(command, FakeDaemon::reply(response));
}

void ScriptedDaemon::answerWith(CommandType command, FakeDaemon::Step step) {
    std::lock_guard lock(mutex_);
    // insert_or_assign lets a later call for the same command replace the earlier step.
    answers_.insert_or_assign(command, std::move(step));
}

void ScriptedDaemon::neverAnswer() {
    std::lock_guard lock(mutex_);
    silent_ = true;
}

// Decodes every request again on each call, so a count made later also sees requests that arrived
// after an earlier one.
std::vector<PipeCommand> ScriptedDaemon::commands() const {
    std::vector<PipeCommand> decoded;
    for (const auto& request : daemon_.requests()) decoded.push_back(PipeCommand::fromJson(request));
    return decoded;
}

// The bool adds as 0 or 1, so n is the number of requests of that command so far.
size_t ScriptedDaemon::count(CommandType command) const {
    size_t n = 0;
    for (const auto& c : commands()) n += c.command == command;
    return n;
}

IpcClientOptions ScriptedDaemon::clientOptions() const {
    IpcClientOptions options;
    options.socketPath = socketPath_;
    return options;
}

// Records the status count first, so only a status request sent after this call satisfies the
// wait. An answer that was already in flight with the old status cannot. This eventually is the Qt
// one, which waits up to 10 s on the event loop and returns false on timeout.
bool AppStateFixture::deliver(const TunnelStatus& status) {
    const size_t before = daemon.count(CommandType::status);
    daemon.setStatus(status);
    state->refresh(false);
    return eventually([&] {
        return daemon.count(CommandType::status) > before && state->status() == status && state->daemonReachable();
    });
}

} // namespace tessaron::test
