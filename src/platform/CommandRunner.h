#pragma once
#include <string>
#include <vector>

namespace tessaron::platform {

// What a program fed on its standard input ended with.
struct FedOutcome {
    bool started = false;
    int status = -1;         // the exit status; -1 when not started, signalled or timed out
    std::string errorOutput; // what it wrote to its standard error
    std::string output;      // what it wrote to its standard output
};

// Runs the system tools that configure a tunnel's interface, routes and DNS.
// Each program is started directly by its absolute path, never through a
// shell, and awaited to its exit before the call returns.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // The exit status, or -1 when the program could not be started.
    virtual int run(const std::string& path, const std::vector<std::string>& args) = 0;

    // The program's standard output; "" when it could not be started.
    virtual std::string runCapturing(const std::string& path, const std::vector<std::string>& args) = 0;

    // Feeds input to the program's standard input (no arguments) and returns
    // its standard output; "" when it could not be started.
    virtual std::string runWithStdin(const std::string& path, const std::string& input) = 0;

    // Runs the program with args and input on its standard input.
    virtual FedOutcome runFed(const std::string& path, const std::vector<std::string>& args,
                              const std::string& input) = 0;
};

} // namespace tessaron::platform
