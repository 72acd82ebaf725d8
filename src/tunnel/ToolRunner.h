#pragma once
#include "platform/CommandRunner.h"
#include "platform/ProcessRunner.h"

#include <string>

namespace tessaron {

// Runs configuration tools through the process runner; a tool that cannot be
// started leaves one error line in the log. Each tool starts in a process
// group of its own with runVariable set to runValue(scope), so that a later
// daemon instance of the same scope (its run directory) can find and stop
// what an earlier one left running: the unit's KillMode=process keeps a
// daemon's children alive after it.
class ToolRunner final : public platform::CommandRunner {
public:
    explicit ToolRunner(std::string scope = {});

    static constexpr const char* runVariable = "TESSARON_TOOL_RUN";
    // This process's token (random, fixed for its life), a space, the scope.
    static std::string runValue(const std::string& scope);
    // Whether value is runValue(scope) of another process.
    static bool isEarlierRun(const std::string& value, const std::string& scope);

    int run(const std::string& path, const std::vector<std::string>& args) override;
    std::string runCapturing(const std::string& path, const std::vector<std::string>& args) override;
    std::string runWithStdin(const std::string& path, const std::string& input) override;
    platform::FedOutcome runFed(const std::string& path, const std::vector<std::string>& args,
                                const std::string& input) override;

private:
    platform::ProcessOptions toolOptions() const;

    std::string scope_;
};

} // namespace tessaron
