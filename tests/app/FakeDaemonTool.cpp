// A stand-in daemon for the end-to-end run of the app: answers every status
// request with the text of a status file read at that moment, every other
// command with success, and appends each command's number to a log file.
// Ends at SIGTERM or SIGINT.
#include "FakeDaemon.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

using namespace tessaron;
using namespace tessaron::test;

int main(int argc, char** argv) {
    std::string socketPath, statusPath, logPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--socket") socketPath = argv[i + 1];
        else if (option == "--status") statusPath = argv[i + 1];
        else if (option == "--log") logPath = argv[i + 1];
    }
    if (socketPath.empty() || statusPath.empty() || logPath.empty()) {
        std::cerr << "usage: tessaron_fake_daemon --socket PATH --status FILE --log FILE\n";
        return 2;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::mutex logMutex;
    FakeDaemon daemon(socketPath);
    daemon.setResponder([&](const PipeCommand& command) {
        {
            std::lock_guard lock(logMutex);
            std::ofstream(logPath, std::ios::app) << rawValue(command.command) << "\n";
        }
        switch (command.command) {
        case CommandType::status:
        case CommandType::syncStatus: {
            std::ifstream file(statusPath);
            std::stringstream text;
            text << file.rdbuf();
            return FakeDaemon::ok(text.str());
        }
        case CommandType::getConfigInfo: return FakeDaemon::ok(ConfigInfo{}.toJson());
        case CommandType::registerClient: return FakeDaemon::ok(RegistrationResult{true, std::nullopt}.toJson());
        default: return FakeDaemon::ok();
        }
    });
    std::cout << "ready" << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
