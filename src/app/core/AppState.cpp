/*
 * Holds the app's view of the daemon: the status, the last error with its profile, the
 * LAN-conflict message, the busy profiles and whether the daemon answers. Every setter publishes
 * its Field to the observers. Each exchange is a Job run on the IPC executor with a copy of the
 * client, and the Finish it returns is applied on the main thread. Profile operations mark the
 * profile busy until endRun, which then refreshes the status. lifetime_ is a weak-pointer guard,
 * so jobs and finishes queued before destruction or abandonExchanges do nothing.
 */
#include "app/core/AppState.h"

#include "app/core/AppLog.h"

#include <algorithm>
#include <cstdio>

namespace tessaron {

namespace {

// The names keep the order of connectedTunnels. differsForLog compares these vectors, so a
// reordering alone counts as a change.
std::vector<std::string> tunnelNames(const TunnelStatus& status) {
    std::vector<std::string> names;
    names.reserve(status.connectedTunnels.size());
    for (const auto& t : status.connectedTunnels) names.push_back(t.name);
    return names;
}

// A name in double quotes, with quotes, backslashes and control characters
// escaped, so a name can never break the line or fake another one.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes from 0x80 up pass through unchanged, so UTF-8 names stay readable.
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

std::string statusLogLine(const TunnelStatus& s) {
    // registrationIsActive is optional; when it is absent the line shows nil rather than false.
    const char* active = !s.registrationIsActive ? "nil" : *s.registrationIsActive ? "true" : "false";
    return std::string("status: active=") + active + " profiles=" + listText(s.availableProfiles) +
           " connected=" + listText(tunnelNames(s)) + " staged=" + (s.hasStagedConfig ? "true" : "false");
}

// mfaRequired takes part in the test but is not printed, so a change there alone logs a line that
// matches the previous one.
bool differsForLog(const TunnelStatus& a, const TunnelStatus& b) {
    return a.availableProfiles != b.availableProfiles || tunnelNames(a) != tunnelNames(b) ||
           a.registrationIsActive != b.registrationIsActive || a.hasStagedConfig != b.hasStagedConfig ||
           a.mfaRequired != b.mfaRequired;
}

} // namespace

// Only an IpcError of kind other, and any non-IPC exception, is logged before being replaced by a
// fixed sentence. Every other kind is shown as describe() gives it.
std::string AppState::userText(const std::exception& failure) {
    if (const auto* ipc = dynamic_cast<const IpcError*>(&failure)) {
        // The daemon's own sentences, and the two the exchange words for
        // people, are shown as they are.
        if (ipc->kind() != IpcError::Kind::other) return ipc->describe();
        appLog("exchange with the background service failed: " + ipc->describe());
        return couldNotTalk;
    }
    // A reply that does not decode; the text names a key, never the input.
    appLog("unreadable reply from the background service: " + std::string(failure.what()));
    return unreadableReply;
}

// client_ is rebuilt from the given client's options together with this object's abandon_ handle,
// so abandonExchanges can cut off its exchanges.
AppState::AppState(IpcClient client, Executor& ipcQueue, Executor& mainThread, Notifier& notifier)
    : client_(client.options(), abandon_), ipcQueue_(ipcQueue), mainThread_(mainThread), notifier_(notifier) {}

// Resetting lifetime_ expires every weak copy held by queued jobs and finishes.
AppState::~AppState() { lifetime_.reset(); }

// busy_ counts the runs in flight per profile; a name is present only while its count is above
// zero.
std::set<std::string> AppState::busyProfiles() const {
    std::set<std::string> names;
    for (const auto& [name, count] : busy_) names.insert(name);
    return names;
}

AppSnapshot AppState::snapshot() const {
    return AppSnapshot{status_, lastError_, lanConflictMessage_, busyProfiles(), daemonReachable_};
}

AppState::ObserverId AppState::addObserver(Observer observer) {
    const ObserverId id = nextObserverId_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void AppState::removeObserver(ObserverId id) {
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [id](const auto& entry) { return entry.first == id; }),
                     observers_.end());
}

void AppState::publish(Field field) {
    // A copy, so an observer may add or remove observers while being told.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) observer(field);
}

void AppState::setStatus(TunnelStatus status) {
    status_ = std::move(status);
    publish(Field::status);
}

void AppState::setLastError(std::optional<std::string> text, std::optional<std::string> profile) {
    lastError_ = std::move(text);
    // The profile is kept only alongside an error text, so clearing the error also drops the
    // profile.
    lastErrorProfile_ = lastError_ ? std::move(profile) : std::nullopt;
    publish(Field::lastError);
}

void AppState::setLanConflictMessage(std::optional<std::string> text) {
    lanConflictMessage_ = std::move(text);
    publish(Field::lanConflictMessage);
}

void AppState::setDaemonReachable(bool reachable) {
    daemonReachable_ = reachable;
    publish(Field::daemonReachable);
}

void AppState::clearLanConflictMessage() { setLanConflictMessage(std::nullopt); }

void AppState::abandonExchanges() {
    // First, so the exchange that the shut-down socket ends hands nothing back.
    lifetime_.reset();
    abandon_->abandon();
}

// Both the worker task and the main-thread task check alive before touching self. A job that
// returns an empty Finish posts nothing to the main thread.
void AppState::enqueue(Job job) {
    std::weak_ptr<int> alive = lifetime_;
    Executor* mainThread = &mainThread_;
    AppState* self = this;
    // The task gets its own copy of the client, so it never reaches into
    // this object from the worker.
    ipcQueue_.post([alive, mainThread, self, client = client_, job = std::move(job)] {
        if (alive.expired()) return;
        Finish finish = job(client);
        if (!finish) return;
        mainThread->post([alive, self, finish = std::move(finish)] {
            // Destruction happens on this thread too, so the test holds.
            if (!alive.expired()) finish(*self);
        });
    });
}

// sync picks syncStatus over status. When the daemon is not running, the status is reset to an
// empty TunnelStatus. Other failures only mark it unreachable and keep the last status.
void AppState::refresh(bool sync) {
    enqueue([sync](const IpcClient& client) -> Finish {
        try {
            TunnelStatus status = sync ? client.syncStatus() : client.status();
            return [status = std::move(status)](AppState& state) {
                state.apply(status);
                state.setDaemonReachable(true);
            };
        } catch (const IpcError& e) {
            const bool notRunning = e.kind() == IpcError::Kind::daemonNotRunning;
            return [notRunning](AppState& state) {
                state.setDaemonReachable(false);
                if (notRunning) state.setStatus(TunnelStatus{});
            };
        } catch (const std::exception&) {
            return [](AppState& state) { state.setDaemonReachable(false); };
        }
    });
}

void AppState::apply(TunnelStatus next) {
    // known is taken before setStatus replaces status_, so the comparison at the end can find the
    // added profiles.
    const std::set<std::string> known(status_.availableProfiles.begin(), status_.availableProfiles.end());
    const bool changed = differsForLog(status_, next);
    setStatus(std::move(next));
    if (changed) appLog(statusLogLine(status_));
    // A failure about a profile that has gone no longer applies.
    if (lastErrorProfile_ && std::find(status_.availableProfiles.begin(), status_.availableProfiles.end(),
                                       *lastErrorProfile_) == status_.availableProfiles.end())
        setLastError(std::nullopt);

    // claimInFlight_ allows one claim at a time. Its finish clears the flag and refreshes, and a
    // later status that still reports staged profiles starts another claim.
    if (status_.hasStagedConfig && !claimInFlight_) {
        claimInFlight_ = true;
        // Asking for the profile list is what makes the daemon hand the
        // staged profiles to this user. A failure stays silent: the next
        // status that still reports them tries again.
        enqueue([](const IpcClient& client) -> Finish {
            try {
                client.getConfigInfo();
            } catch (const std::exception&) {
            }
            return [](AppState& state) {
                state.claimInFlight_ = false;
                state.refresh(false);
            };
        });
    }

    // An empty known set, as on the first status, notifies nothing, so the profiles already
    // present at startup make no noise. For example, known {a} and then {a, b} posts one
    // notification, for b.
    if (known.empty()) return;
    const std::set<std::string> current(status_.availableProfiles.begin(), status_.availableProfiles.end());
    for (const auto& name : current)
        if (!known.count(name)) notifier_.post("New VPN profile", name + " is ready to connect.");
}

// The profile is marked busy and the old error is cleared before the job is queued. The observers
// therefore see the busy state at once, on the calling thread.
void AppState::run(const std::string& profile, std::function<void(const IpcClient&)> operation) {
    ++busy_[profile];
    publish(Field::busyProfiles);
    setLastError(std::nullopt);
    enqueue([profile, operation = std::move(operation)](const IpcClient& client) -> Finish {
        std::optional<std::string> error, conflict;
        // A failure-kind IpcError that is a LAN conflict goes to the conflict message. Every other
        // failure becomes the profile's last error.
        try {
            operation(client);
        } catch (const IpcError& e) {
            (e.kind() == IpcError::Kind::failure && e.isLanConflict() ? conflict : error) = userText(e);
        } catch (const std::exception& e) {
            error = userText(e);
        }
        return [profile, error, conflict](AppState& state) { state.endRun(profile, error, conflict); };
    });
}

void AppState::endRun(const std::string& profile, const std::optional<std::string>& error,
                      const std::optional<std::string>& conflict) {
    auto it = busy_.find(profile);
    // Overlapping runs on one profile are counted. For example, two connects of "a" go 2, then 1,
    // then erased, so the profile stays busy until the last one ends.
    if (it != busy_.end() && --it->second == 0) busy_.erase(it);
    publish(Field::busyProfiles);
    if (error) setLastError(error, profile);
    if (conflict) setLanConflictMessage(conflict);
    // Every run ends with a refresh, whether it failed or succeeded.
    refresh(false);
}

void AppState::connect(const std::string& profile) {
    run(profile, [profile](const IpcClient& client) { client.connect(profile); });
}

void AppState::disconnect(const std::string& profile) {
    run(profile, [profile](const IpcClient& client) { client.disconnect(profile); });
}

void AppState::deleteProfile(const std::string& profile) {
    run(profile, [profile](const IpcClient& client) { client.deleteProfile(profile); });
}

// The names are collected before the loop, and each one gets its own disconnect run with its own
// busy count.
void AppState::disconnectAll() {
    for (const auto& name : tunnelNames(status_)) disconnect(name);
}

void AppState::registerClient() {
    enqueue([](const IpcClient& client) -> Finish {
        try {
            RegistrationResult result = client.registerClient();
            return [result = std::move(result)](AppState& state) {
                // A result that is not active sets its message, which may be empty, as the last
                // error; an active one clears it.
                state.setLastError(result.isActive ? std::nullopt : result.message);
                state.refresh(false);
            };
        } catch (const std::exception& e) {
            return [text = userText(e)](AppState& state) { state.setLastError(text); };
        }
    });
}

void AppState::sendLogs() {
    enqueue([](const IpcClient& client) -> Finish {
        try {
            client.sendLogs();
            // The empty Finish on success leaves the state untouched.
            return {};
        } catch (const std::exception& e) {
            return [text = userText(e)](AppState& state) { state.setLastError(text); };
        }
    });
}

// done may be empty; both paths check it before calling.
void AppState::uploadConfig(const std::string& profile, const std::string& content, TextResult done) {
    enqueue([profile, content, done = std::move(done)](const IpcClient& client) -> Finish {
        try {
            client.uploadConfig(profile, content);
            return [done](AppState& state) {
                state.refresh(false);
                if (done) done(std::nullopt);
            };
        } catch (const std::exception& e) {
            return [done, text = userText(e)](AppState& state) {
                state.setLastError(text);
                if (done) done(text);
            };
        }
    });
}

// The command uses its own timeout from the options. A failure reaches only done and never
// lastError, and done must be set because every path calls it.
void AppState::setBackendUrl(const std::string& dns, TextResult done) {
    enqueue([dns, done = std::move(done)](const IpcClient& client) -> Finish {
        PipeCommand command;
        command.command = CommandType::setBackendUrl;
        command.backendDns = dns;
        try {
            const PipeResponse response = client.send(command, client.options().timeouts.setBackendUrl);
            if (response.success)
                return [done](AppState& state) {
                    state.refresh(false);
                    done(std::nullopt);
                };
            return [done, text = response.error.value_or("Could not save the server address.")](AppState&) {
                done(text);
            };
        } catch (const std::exception& e) {
            return [done, text = userText(e)](AppState&) { done(text); };
        }
    });
}

// The outcome reaches only done: the state is not changed and no refresh follows.
void AppState::mfaEnrollConfirm(const std::string& code, TextResult done) {
    enqueue([code, done = std::move(done)](const IpcClient& client) -> Finish {
        std::optional<std::string> text;
        try {
            client.mfaEnrollConfirm(code);
        } catch (const std::exception& e) {
            text = userText(e);
        }
        return [done, text](AppState&) { done(text); };
    });
}

} // namespace tessaron
