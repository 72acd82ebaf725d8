/*
 * Gives every launched tool the runVariable entry in its environment, set to a token, a space and
 * the scope; toolOptions builds this and platform::runProcess does the launch. The four run
 * methods differ only in stdin and in what they return. The token is made once per process, so
 * isEarlierRun can tell a value set by another process for the same scope from this process's own.
 * A tool that never starts yields -1, an empty string or a default FedOutcome.
 */
#include "tunnel/ToolRunner.h"

#include "base/Log.h"
#include "platform/ProcessRunner.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace tessaron {

namespace {

const std::string& runToken() {
    // Built on first use only. A function-local static stays one value even under concurrent first
    // calls. Each of the two random_device draws prints as eight hex digits, filling the 16
    // characters and terminator of text.
    static const std::string token = [] {
        std::random_device random;
        char text[17];
        std::snprintf(text, sizeof text, "%08x%08x", random(), random());
        return std::string(text);
    }();
    return token;
}

// The arguments carry a profile's values.
void logLaunchFailure(const std::string& path, const std::vector<std::string>& args, int error) {
    std::string line = "exec " + path;
    for (const auto& a : args) line += " " + escapedForLog(a);
    logError(line + " failed: " + std::strerror(error));
}

} // namespace

ToolRunner::ToolRunner(std::string scope) : scope_(std::move(scope)) {}

std::string ToolRunner::runValue(const std::string& scope) { return runToken() + " " + scope; }

// With the 16-character token, value must be longer than 16 characters, have a space at index 16
// and hold exactly scope after it. Its first 16 characters must differ from this process's token,
// so this process's own tools never match.
bool ToolRunner::isEarlierRun(const std::string& value, const std::string& scope) {
    const size_t tokenLength = runToken().size();
    return value.size() > tokenLength && value[tokenLength] == ' ' &&
           value.compare(tokenLength + 1, std::string::npos, scope) == 0 &&
           value.compare(0, tokenLength, runToken()) != 0;
}

platform::ProcessOptions ToolRunner::toolOptions() const {
    platform::ProcessOptions options;
    options.environment = platform::environmentWith({std::string(runVariable) + "=" + runValue(scope_)});
    return options;
}

int ToolRunner::run(const std::string& path, const std::vector<std::string>& args) {
    auto result = platform::runProcess(path, args, toolOptions());
    if (!result.started) {
        logLaunchFailure(path, args, result.spawnErrno);
        return -1;
    }
    return result.exitStatus;
}

// Unlike run, a launch failure here logs nothing, and the exit status is dropped.
std::string ToolRunner::runCapturing(const std::string& path, const std::vector<std::string>& args) {
    auto result = platform::runProcess(path, args, toolOptions());
    return result.started ? result.output : std::string();
}

std::string ToolRunner::runWithStdin(const std::string& path, const std::string& input) {
    platform::ProcessOptions options = toolOptions();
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
    platform::ProcessOptions options = toolOptions();
    options.input = input;
    auto result = platform::runProcess(path, args, options);
    if (!result.started) {
        logLaunchFailure(path, args, result.spawnErrno);
        return {};
    }
    // Both the error output and the standard output are moved into the outcome, with started set
    // to true.
    return {true, result.exitStatus, std::move(result.errorOutput), std::move(result.output)};
}

} // namespace tessaron
