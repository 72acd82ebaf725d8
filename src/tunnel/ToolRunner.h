#pragma once
#include "platform/CommandRunner.h"

namespace tessaron {

// Runs configuration tools through the process runner; a tool that cannot be
// started leaves one error line in the log.
class ToolRunner final : public platform::CommandRunner {
public:
    int run(const std::string& path, const std::vector<std::string>& args) override;
    std::string runCapturing(const std::string& path, const std::vector<std::string>& args) override;
    std::string runWithStdin(const std::string& path, const std::string& input) override;
    platform::FedOutcome runFed(const std::string& path, const std::vector<std::string>& args,
                                const std::string& input) override;
};

} // namespace tessaron
