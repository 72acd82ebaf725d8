#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace tessaron::platform {

// Starts the program that hands a one-shot job to the system's service
// manager (or detaches it), and waits for that program, not for the job.
class JobRunner {
public:
    virtual ~JobRunner() = default;

    // Runs path (absolute, never through a shell) with args to its exit, its
    // output not captured, and gives its exit status (-1 when it was
    // signalled or outran its time-out). Throws std::system_error when it
    // cannot be started.
    virtual int run(const std::string& path, const std::vector<std::string>& args) = 0;
};

// The process runner's form: standard input, output and error on /dev/null,
// so that nothing the job leaves running holds a pipe of ours; the program's
// whole process group is killed when it outruns timeout.
class ProcessJobRunner final : public JobRunner {
public:
    explicit ProcessJobRunner(std::chrono::milliseconds timeout = std::chrono::seconds(60)) : timeout_(timeout) {}
    int run(const std::string& path, const std::vector<std::string>& args) override;

private:
    std::chrono::milliseconds timeout_;
};

} // namespace tessaron::platform
