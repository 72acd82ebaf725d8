#include "tunnel/ToolRunner.h"

#include "base/Log.h"
#include "platform/ProcessRunner.h"

#include <cstring>

namespace tessaron {

namespace {

// The arguments carry a profile's values.
void logLaunchFailure(const std::string& path, const std::vector<std::string>& args, int error) {
    std::string line = "exec " + path;
    for (const auto& a : args) line += " " + escapedForLog(a);
    logError(line + " failed: " + std::strerror(error));
}

} // namespace

int ToolRunner::run(const std::string& path, const std::vector<std::string>& args) {
    auto result = platform::runProcess(path, args);
    if (!result.started) {
        logLaunchFailure(path, args, result.spawnErrno);
        return -1;
    }
    return result.exitStatus;
}

std::string ToolRunner::runCapturing(const std::string& path, const std::vector<std::string>& args) {
    auto result = platform::runProcess(path, args);
    return result.started ? result.output : std::string();
}

std::string ToolRunner::runWithStdin(const std::string& path, const std::string& input) {
    platform::ProcessOptions options;
    options.input = input;
    auto result = platform::runProcess(path, {}, options);
    if (!result.started) {
        logError("exec " + path + " (stdin) failed: " + std::strerror(result.spawnErrno));
        return {};
    }
    return result.output;
}

platform::FedOutcome ToolRunner::runFed(const std::string& path, const std::vector<std::string>& args,
                                        const std::string& input) {
    platform::ProcessOptions options;
    options.input = input;
    auto result = platform::runProcess(path, args, options);
    if (!result.started) {
        logLaunchFailure(path, args, result.spawnErrno);
        return {};
    }
    return {true, result.exitStatus, std::move(result.errorOutput), std::move(result.output)};
}

} // namespace tessaron
