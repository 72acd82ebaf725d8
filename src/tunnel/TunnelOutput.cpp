#include "tunnel/TunnelOutput.h"

#include "base/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessaron {

namespace {

// A line that long is more than wireguard-go ever writes; what is beyond is dropped.
constexpr size_t datagramLimit = 4096;
// Datagrams one tunnel gets read per turn, so that a flooding tunnel leaves
// the others their turn.
constexpr int datagramsPerTurn = 256;
// Far more than a socket's queue holds; a bound all the same.
constexpr int datagramsAtTheEnd = 1 << 16;

std::string heldBackLine(const std::string& profile, unsigned count) {
    return "Suppressed " + std::to_string(count) + " more wireguard-go lines for tunnel '" + profile + "'";
}

} // namespace

TunnelOutput::TunnelOutput(unsigned linesPerWindow, std::chrono::milliseconds window)
    : budget_(linesPerWindow, window, heldBackLine) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    thread_ = std::thread([this] { readLoop(); });
}

TunnelOutput::~TunnelOutput() {
    running_ = false;
    wake();
    thread_.join();
    for (const auto& [profile, fd] : readers_) {
        drain(profile, fd, false);
        ::close(fd);
    }
    for (const auto& [profile, fd] : retiring_) {
        drain(profile, fd, true);
        ::close(fd);
    }
    budget_.flush(true);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void TunnelOutput::wake() const {
    if (wakeWrite_ < 0) return;
    const char byte = 0;
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
}

int TunnelOutput::attach(const std::string& profile) {
    int fds[2];
    if (wakeRead_ < 0 || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::shutdown(fds[0], SHUT_WR);
    {
        std::lock_guard lock(mutex_);
        if (auto it = readers_.find(profile); it != readers_.end()) {
            retiring_.push_back(*it);
            readers_.erase(it);
        }
        readers_[profile] = fds[0];
    }
    wake();
    return fds[1];
}

void TunnelOutput::detach(const std::string& profile) {
    {
        std::lock_guard lock(mutex_);
        auto it = readers_.find(profile);
        if (it == readers_.end()) return;
        retiring_.push_back(*it);
        readers_.erase(it);
    }
    wake();
}

void TunnelOutput::note(const std::string& profile, const std::string& line) {
    budget_.info(profile, line);
    wake(); // the reading thread tells what the budget holds back once its window ends
}

void TunnelOutput::drain(const std::string& profile, int fd, bool toTheEnd) {
    char buf[datagramLimit];
    for (int i = 0; i < (toTheEnd ? datagramsAtTheEnd : datagramsPerTurn); ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::string_view rest(buf, static_cast<size_t>(n));
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            if (end > 0) budget_.error(profile, "wireguard-go of tunnel '" + profile + "': " +
                                                    quotedForLog(rest.substr(0, end)));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
}

void TunnelOutput::readLoop() {
    std::vector<pollfd> fds;
    std::vector<std::string> profiles;
    while (running_) {
        std::vector<std::pair<std::string, int>> retired;
        fds.assign(1, pollfd{wakeRead_, POLLIN, 0});
        profiles.assign(1, std::string());
        {
            std::lock_guard lock(mutex_);
            retired.swap(retiring_);
            for (const auto& [profile, fd] : readers_) {
                fds.push_back({fd, POLLIN, 0});
                profiles.push_back(profile);
            }
        }
        for (const auto& [profile, fd] : retired) {
            // Whatever the tunnel wrote before it went counts still; it
            // writes no more, so its queue has an end.
            drain(profile, fd, true);
            ::close(fd);
        }
        // Held-back counts are told once their window has ended.
        int waitMs = 10000;
        if (const auto next = budget_.flush())
            waitMs = static_cast<int>(std::clamp<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now()).count(), 0,
                10000));
        if (::poll(fds.data(), fds.size(), waitMs) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            char sink[64];
            while (::read(wakeRead_, sink, sizeof sink) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) drain(profiles[i], fds[i].fd, false);
    }
}

} // namespace tessaron
