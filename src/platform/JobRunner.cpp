/*
 * Runs a job program through spawnProcess with its default options (own process group, standard
 * streams on /dev/null) and polls waitpid every 5 ms until it exits or the time-out passes.
 */
#include "platform/JobRunner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/ProcessRunner.h"

namespace tessaron::platform {

int ProcessJobRunner::run(const std::string& path, const std::vector<std::string>& args) {
    const pid_t pid = spawnProcess(path, args);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "start " + path);

    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool killed = false;
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tessaron::platform
