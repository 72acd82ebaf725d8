#pragma once
// What the daemon benchmarks share: asking tessarond over its socket, and
// tessarond itself run in the harness's client namespace against the test
// management server.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "NetnsHarness.h"
#include "TestManagementServer.h"
#include "ipc/IpcMessages.h"

namespace tessaron::bench {

// One command over a fresh connection to socketPath; none when the daemon
// could not be reached or its reply could not be read.
std::optional<PipeResponse> request(const std::string& socketPath, const PipeCommand& command);

PipeCommand command(CommandType type, std::optional<std::string> profile = std::nullopt);

// Whether the daemon answers status with its registration active.
bool registrationActive(const std::string& socketPath);

// Disconnects profile and waits until the interface its marker in data
// names is gone.
void disconnectAndWait(const std::string& socketPath, const std::string& data, const std::string& profile);

// tessarond run through netns-exec in net's client namespace, against a
// test management server on that namespace's loopback that answers status
// as active. Its data directory, socket and overrides live in a fresh
// directory under /tmp (of mode rootMode), removed by stop(). With
// resolvConf, the daemon runs in a mount namespace of its own in which that
// file stands for /etc/resolv.conf.
class NetnsDaemon {
public:
    NetnsDaemon(const harness::NetnsHarness& net, const std::string& tessarond, mode_t rootMode = 0700,
                const std::string& resolvConf = {});
    ~NetnsDaemon();
    NetnsDaemon(const NetnsDaemon&) = delete;
    NetnsDaemon& operator=(const NetnsDaemon&) = delete;

    // Whether the registration became active within 30 s of the start.
    bool ready() const { return ready_; }
    const std::string& root() const { return root_; }
    const std::string& data() const { return data_; }
    const std::string& socketPath() const { return socketPath_; }
    // tessarond's own process (netns-exec runs it in its place).
    pid_t pid() const { return pid_; }
    testserver::TestManagementServer& server() { return *server_; }

    // Ends the daemon, reaps whatever it left to this process, stops the
    // server and removes the directory. Once only; later calls do nothing.
    void stop();

private:
    std::unique_ptr<testserver::TestManagementServer> server_;
    std::string root_, data_, socketPath_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace tessaron::bench
