#pragma once
// The stand-in for wireguard-go (tools/fake-wireguard-go), copied to a
// directory only root can write, as the tunnel engine demands of the program
// it runs as root. Every process of it still running at the end is killed by
// pid: a daemon leaves its tunnels running when it exits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/LinuxTunnelProcessInspector.h"

namespace tessaron::test {

class FakeWireguardGo {
public:
    FakeWireguardGo() {
        char trusted[] = "/run/tessaron-fake-wg-XXXXXX";
        if (!::mkdtemp(trusted)) throw std::runtime_error("mkdtemp");
        ::chmod(trusted, 0755);
        dir_ = trusted;
        program_ = dir_ + "/wireguard-go";
        std::filesystem::copy_file(TESSARON_FAKE_WIREGUARD_GO, program_);
        ::chmod(program_.c_str(), 0755);
    }
    ~FakeWireguardGo() {
        for (pid_t pid : running()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0); // reaps our own children; others are their parent's
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FakeWireguardGo(const FakeWireguardGo&) = delete;
    FakeWireguardGo& operator=(const FakeWireguardGo&) = delete;

    const std::string& program() const { return program_; }

    // Every live process of the stand-in (a zombie is not live).
    std::vector<pid_t> running() const {
        platform::LinuxTunnelProcessInspector inspector;
        std::vector<pid_t> out;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            const auto id = inspector.identity(pid);
            if (id && id->executable == program_) out.push_back(pid);
        }
        return out;
    }

private:
    std::string dir_;
    std::string program_;
};

} // namespace tessaron::test
