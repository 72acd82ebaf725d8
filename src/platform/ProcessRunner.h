#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {

struct ProcessOptions {
    std::string input;                                   // written to the child's standard input
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::optional<std::vector<std::string>> environment; // "KEY=value" entries; unset: inherit
    // Of each of standard output and standard error only the last so many
    // bytes are kept, however much the child writes.
    std::size_t outputLimit = SIZE_MAX;
};

struct ProcessResult {
    int exitStatus = -1;   // the exit code; -1 when signalled, timed out or not started
    bool timedOut = false;
    bool started = false;
    int spawnErrno = 0;    // why it did not start
    std::string output;    // standard output
    std::string errorOutput;
};

// Runs path (absolute, never through a shell) with args (argv[1..]) to
// completion or until the time-out, when its whole process group is killed.
// Descriptors above 2 are closed in the child, its signal mask and
// dispositions reset.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

struct SpawnOptions {
    std::optional<std::vector<std::string>> environment;
    bool newProcessGroup = true;
    std::string stdoutPath = "/dev/null"; // opened for append
    std::string stderrPath = "/dev/null";
    bool inheritStdio = false;            // keep our own 0, 1 and 2 instead
    int outputDescriptor = -1;            // with inheritStdio: the child's 1 and 2 instead of ours
};

// Starts path with args and returns its pid without waiting for it, or -1
// with errno set. The caller reaps it (waitpid) or leaves it to run.
pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options = {});

// Collects the exit of one child started by spawnProcess without waiting for
// it. True once the child is gone (reaped now or earlier); false while it runs.
bool reapChild(pid_t pid);

// The environment of this process with the given "KEY=value" entries set,
// replacing entries of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

} // namespace tessaron::platform
