#pragma once
// Runs tessarond as a real process with an overrides file and a private
// directory, and talks to it over its real socket.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Eventually.h"
#include "ipc/IpcMessages.h"

namespace tessaron::integration {

// A directory the tests own: <root>/data is the daemon's data directory and
// <root>/tessaron.sock its socket. The root is world-searchable so that
// clients running as other accounts can reach the socket.
class DaemonDirectory {
public:
    DaemonDirectory();
    ~DaemonDirectory();
    DaemonDirectory(const DaemonDirectory&) = delete;
    DaemonDirectory& operator=(const DaemonDirectory&) = delete;

    const std::string& root() const { return root_; }
    std::string dataDirectory() const { return root_ + "/data"; }
    std::string socketPath() const { return root_ + "/tessaron.sock"; }
    std::string overridesPath() const { return root_ + "/overrides.json"; }
    std::string stderrPath() const { return root_ + "/stderr.txt"; }

    void writeSettings(const std::string& content) const; // into the data directory
    void writeOverrides(const std::string& extraMembers = "") const;

private:
    std::string root_;
};

struct Exit {
    bool exited = false; // false: still running at the time-out, or signalled
    int status = -1;
};

class DaemonProcess {
public:
    // Starts tessarond with --overrides, standard error to the directory's
    // stderr file. runAs: a uid to drop to before exec (for the root check).
    // launcher: a program and its arguments that tessarond's command line
    // follows (to start it in a network namespace).
    explicit DaemonProcess(const DaemonDirectory& dir, std::optional<uid_t> runAs = std::nullopt,
                           std::optional<std::vector<std::string>> args = std::nullopt,
                           std::vector<std::string> launcher = {});
    ~DaemonProcess(); // kills it by pid if still running

    pid_t pid() const { return pid_; }
    std::string errorOutput() const;
    // Waits (generously) for a whole line on standard error.
    bool waitForLine(const std::string& line) const;
    bool hasLine(const std::string& line) const;
    void signal(int number) const;
    Exit waitForExit(std::chrono::seconds timeout = std::chrono::seconds(30));

private:
    const DaemonDirectory& dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A client connection. connect() may be asked to run as another account:
// then the whole exchange runs in a forked child with that uid.
class RawClient {
public:
    explicit RawClient(const std::string& socketPath);
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    void sendRaw(std::string_view bytes) const;
    void sendHeader(int32_t length) const;
    void closeWrite() const;
    // The reply, or no value when the daemon closed without one.
    std::optional<PipeResponse> reply() const;
    std::optional<PipeResponse> request(const PipeCommand& command) const;

private:
    int fd_ = -1;
};

std::optional<PipeResponse> requestAs(uid_t uid, gid_t gid, const std::string& socketPath,
                                      const PipeCommand& command);

using test::eventually;

} // namespace tessaron::integration
