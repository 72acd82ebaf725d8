/*
 * Runs a program through the platform process runner with a time-out and an output cap, and gives
 * either its captured output decoded leniently into UTF-8 or an "[unavailable: reason]" marker
 * when it could not be started.
 */
#include "backend/RunCapturing.h"

#include <cstring>

#include "platform/ProcessRunner.h"
#include "ipc/UnicodeText.h"

namespace tessaron {

std::string runCapturing(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, std::size_t keepLast) {
    platform::ProcessOptions options;
    options.timeout = timeout;
    options.outputLimit = keepLast;
    const platform::ProcessResult result = platform::runProcess(path, args, options);
    if (!result.started) {
        // No spawn error means the pipes to it could not be made.
        const std::string reason =
            result.spawnErrno != 0 ? std::strerror(result.spawnErrno) : "could not create its output pipe";
        return "[unavailable: " + reason + "]";
    }
    // Whether it timed out and how it exited are not reported; only the output is returned.
    return decodeUtf8Lossy(result.output);
}

} // namespace tessaron
