// How long one account's status takes while another account loops connects
// and disconnects of a wide profile, through the real tessarond in the
// namespace harness (real wireguard-go, the test management server on the
// client namespace's loopback). The looping account is "nobody"; root asks
// for its status every 20 ms meanwhile and the figures of those answers are
// printed.
//
//   bench_status_during_wide_connects [seconds] [routes] [tessarond]
//       (root; default 30 s, 20000 routes, the tessarond of this build; another
//       build's tessarond gives the figures to compare with)
#include "DaemonBenchSupport.h"
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace tessaron;
using namespace tessaron::bench;

namespace {

// routes disjoint host routes, none of them the harness's own networks.
std::string wideAllowedIps(int routes) {
    std::string list;
    for (int i = 0; i < routes; ++i) {
        const unsigned host = (172u << 24) | (16u << 16) | static_cast<unsigned>(i);
        if (i) list += ", ";
        list += std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
                std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255) + "/32";
    }
    return list;
}

struct Looped {
    int connects = 0;
    int failures = 0;
    double connectMs = 0; // in all
};

// As nobody: uploads the profile, then connects and disconnects it until
// until has passed. Runs in a child process; the figures go to fd.
[[noreturn]] void loopAsNobody(const std::string& socketPath, const std::string& profile, Steady::time_point until,
                               int fd) {
    Looped looped;
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        PipeCommand upload = command(CommandType::uploadConfig, "wide");
        upload.configContent = profile;
        const auto uploaded = request(socketPath, upload);
        if (!uploaded || !uploaded->success) {
            std::fprintf(stderr, "upload as nobody failed: %s\n",
                         uploaded && uploaded->error ? uploaded->error->c_str() : "no reply");
            looped.failures = -1;
        }
        while (looped.failures >= 0 && Steady::now() < until) {
            const auto start = Steady::now();
            const auto up = request(socketPath, command(CommandType::connect, "wide"));
            if (!up || !up->success) {
                if (++looped.failures == 1)
                    std::fprintf(stderr, "connect as nobody failed: %s\n",
                                 up && up->error ? up->error->c_str() : "no reply");
                continue;
            }
            looped.connectMs += ms(Steady::now() - start);
            ++looped.connects;
            request(socketPath, command(CommandType::disconnect, "wide"));
        }
    }
    (void)!::write(fd, &looped, sizeof looped);
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_status_during_wide_connects needs root (network namespaces, tun devices)\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int routes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    const std::string tessarond = argc > 3 ? argv[3] : TESSAROND_PATH;
    ::signal(SIGPIPE, SIG_IGN);
    harness::isolateControlSockets();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    harness::NetnsHarness net;

    // nobody reaches the socket, nothing else.
    NetnsDaemon daemon(net, tessarond, 0711);
    const std::string& socketPath = daemon.socketPath();
    if (!daemon.ready()) {
        std::fprintf(stderr, "tessarond did not become ready\n");
        daemon.stop();
        return 1;
    }

    const std::string profile =
        net.clientProfile("10.77.0.0/24, " + wideAllowedIps(routes), harness::NetnsHarness::gatewayUnderlay, 0);
    const auto until = Steady::now() + std::chrono::seconds(seconds);
    int figures[2];
    if (::pipe2(figures, O_CLOEXEC) != 0) return 1;
    const pid_t looper = ::fork();
    if (looper == 0) {
        ::close(figures[0]);
        loopAsNobody(socketPath, profile, until, figures[1]);
    }
    ::close(figures[1]);

    std::vector<double> statusMs;
    int unanswered = 0;
    while (::waitpid(looper, nullptr, WNOHANG) == 0) {
        const auto start = Steady::now();
        const auto reply = request(socketPath, command(CommandType::status));
        if (!reply || !reply->success)
            ++unanswered;
        else
            statusMs.push_back(ms(Steady::now() - start));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Looped looped;
    const bool gotFigures = ::read(figures[0], &looped, sizeof looped) == static_cast<ssize_t>(sizeof looped);
    ::close(figures[0]);
    // Whatever the loop left up goes with the daemon's data.
    request(socketPath, command(CommandType::disconnect, "wide"));
    daemon.stop();
    if (!gotFigures || looped.failures < 0 || statusMs.empty()) {
        std::fprintf(stderr, "no figures\n");
        return 1;
    }

    std::vector<double> sorted = statusMs;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))]; };
    const auto over = std::count_if(sorted.begin(), sorted.end(), [](double v) { return v > 1000; });
    std::printf("routes per profile          %d\n", routes);
    std::printf("nobody's connects           %d (%d failed), mean %.0f ms each\n", looped.connects,
                looped.failures, looped.connects ? looped.connectMs / looped.connects : 0.0);
    std::printf("root's status answers       %zu (%d unanswered)\n", sorted.size(), unanswered);
    std::printf("status median / p99 / max   %.1f / %.1f / %.1f ms\n", at(0.5), at(0.99), sorted.back());
    std::printf("status answers over 1 s     %ld\n", static_cast<long>(over));
    return 0;
}
