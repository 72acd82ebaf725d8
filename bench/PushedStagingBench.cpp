// How long root's status waits while the management server pushes 2,000
// profiles in one poll reply, while they are staged, and while another
// account (nobody) claims them with a connect: tessarond as a process
// against the test management server on 127.0.0.1.
//
// Root's status is asked for one request after another, and each round
// trip's time kept with the phase it fell in: idle, staging (from the push
// until the staging directory stops growing), claiming (from the connect's
// request to its reply). The figures are medians, 99th percentiles and
// maxima per phase, and the phases' lengths.
//
//   bench_PushedStagingBench [count] [path/to/tessarond]     (as root)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DaemonBenchSupport.h"
#include "TestManagementServer.h"

using namespace tessaron;
using namespace tessaron::bench;
using Steady = std::chrono::steady_clock;
namespace ts = tessaron::testserver;

namespace {

// Counts the .conf entries. A missing or unreadable directory gives 0, since its error is dropped.
size_t stagedFiles(const std::string& directory) {
    size_t n = 0;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(directory, ignored))
        n += e.path().extension() == ".conf";
    return n;
}

std::string profileText(int i) {
    return "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.77." +
           std::to_string(i / 250) + "." + std::to_string(i % 250 + 2) +
           "/32\n[Peer]\nPublicKey = //////////////////////////////////////////8=\n"
           "Endpoint = 203.0.113.5:51820\nAllowedIPs = 10.99.0.0/24\n";
}

// Nearest rank with rounding, on a sorted copy. For 100 values and p = 0.99, the index is 0.99 ×
// 99 + 0.5 = 98.51, truncated to 98. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

enum class Phase { idle, staging, claiming, after };
const char* phaseName(Phase p) {
    switch (p) {
    case Phase::idle: return "idle";
    case Phase::staging: return "staging";
    case Phase::claiming: return "claiming";
    case Phase::after: return "after";
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: tessarond refuses to start otherwise\n");
        return 1;
    }
    // atoi turns a non-number into 0, which pushes an empty list.
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
#ifdef TESSAROND_PATH
    const std::string program = argc > 2 ? argv[2] : TESSAROND_PATH;
#else
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s count path/to/tessarond\n", argv[0]);
        return 1;
    }
    const std::string program = argv[2];
#endif
    // nobody is the second account, the one that claims a pushed profile.
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) {
        std::fprintf(stderr, "no account nobody\n");
        return 1;
    }

    ts::ServerOptions options;
    // Polls are held for up to 60 s, so the daemon's poll is still waiting when the reply is
    // pushed.
    options.pollHold = std::chrono::seconds(60);
    ts::TestManagementServer server(options);
    server.setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1000}});

    char pattern[] = "/tmp/tessaron-staging-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    // mkdtemp makes the directory 0700. Mode 0755 lets nobody reach the socket inside it.
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    const std::string data = root + "/data", socketPath = root + "/tessaron.sock";
    std::filesystem::create_directory(data);
    std::ofstream(data + "/appsettings.json")
        << R"({"Tessaron":{"BackendUrl":")" << server.baseUrl() << R"(","ApiKey":"key-bench"}})";
    std::ofstream(root + "/overrides.json")
        << R"({"DataDirectory":")" << data << R"(","SocketPath":")" << socketPath << R"(","CaFile":")"
        << server.caFile() << R"(","EchoUrl":")" << server.echoUrl()
        << R"(","TimingDivisor":100,"WireGuardGoCandidates":[")" << root << R"(/no-wireguard-go"]})";

    const pid_t daemon = ::fork();
    if (daemon == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string overrides = root + "/overrides.json";
        ::execl(program.c_str(), program.c_str(), "--overrides", overrides.c_str(), nullptr);
        ::_exit(127);
    }
    // Every exit after the daemon is forked goes through here: it ends and reaps the daemon, stops
    // the server, removes the directory and returns code.
    const auto stop = [&](int code) {
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        server.stop();
        std::filesystem::remove_all(root);
        return code;
    };
    // One held poll shows that the daemon is running and polling before anything is measured.
    if (!server.waitForHeldPolls(1, std::chrono::seconds(60))) {
        std::fprintf(stderr, "tessarond did not poll\n");
        return stop(1);
    }

    std::mutex mutex;
    std::atomic<Phase> phase{Phase::idle};
    std::map<Phase, std::vector<double>> waits;
    std::atomic<bool> measuring{true};
    // Root sends status requests back to back. The phase is read before each request, so a round
    // trip that spans a change is filed under the phase it began in.
    std::thread statuses([&] {
        while (measuring) {
            const Phase during = phase;
            const auto start = Steady::now();
            const auto reply = request(socketPath, command(CommandType::status));
            const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
            std::lock_guard lock(mutex);
            // A failed round trip counts as -1.
            waits[during].push_back(reply && reply->success ? ms : -1);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        char name[16];
        // Names run p0000, p0001, and so on. Past 9999 the number takes more digits but still fits
        // the buffer.
        std::snprintf(name, sizeof name, "p%04d", i);
        list.push_back({{"FileName", name}, {"Content", profileText(i)}});
    }
    const std::string staged = data + "/staged";
    const auto pushed = Steady::now();
    // Set before the push so that staging time starts with it.
    phase = Phase::staging;
    server.pushPollReply(nlohmann::json{{"IsActive", true}, {"PendingForeignConfigs", list}});
    // Staged once the directory has stopped growing for half a second.
    size_t seen = 0;
    auto lastGrowth = Steady::now();
    // The loop ends after 500 ms without a change in the count. stagingSeconds runs to the last
    // change, not to the end of this wait. If nothing is ever staged, seen stays 0 and the time is
    // about 0.
    while (Steady::now() - lastGrowth < std::chrono::milliseconds(500)) {
        const size_t now = stagedFiles(staged);
        if (now != seen) {
            seen = now;
            lastGrowth = Steady::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double stagingSeconds = std::chrono::duration<double>(lastGrowth - pushed).count();

    phase = Phase::claiming;
    const auto claimStart = Steady::now();
    const pid_t claimer = ::fork();
    if (claimer == 0) {
        // Groups, then gid, then uid: once the uid is dropped, the process could no longer change
        // its groups or gid. Any failure exits 126.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(126);
        // Asks for p0500, which is among the pushed profiles only when count is over 500. Any
        // reply, even a failed one, exits 0.
        const auto reply = request(socketPath, command(CommandType::connect, "p0500"));
        ::_exit(reply ? 0 : 1);
    }
    int claimStatus = 0;
    ::waitpid(claimer, &claimStatus, 0);
    // Includes forking and dropping the ids, not only the request.
    const double claimSeconds = std::chrono::duration<double>(Steady::now() - claimStart).count();
    // Half a second more is sampled as after, and that phase is never printed.
    phase = Phase::after;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measuring = false;
    statuses.join();

    std::printf("%d profiles pushed in one poll reply; %zu staged in %.2f s; nobody's connect (the claim) took %.2f s\n",
                count, seen, stagingSeconds, claimSeconds);
    std::printf("root's status round trip, ms:\n%-10s %8s %8s %8s %8s %8s\n", "phase", "n", "median", "p99", "max", "failed");
    for (Phase p : {Phase::idle, Phase::staging, Phase::claiming}) {
        std::vector<double> ok;
        size_t failed = 0;
        // Entries of -1 are counted as failures and left out of the figures.
        for (double v : waits[p]) {
            if (v < 0)
                ++failed;
            else
                ok.push_back(v);
        }
        std::printf("%-10s %8zu %8.2f %8.2f %8.2f %8zu\n", phaseName(p), ok.size(), percentile(ok, 0.5),
                    percentile(ok, 0.99), ok.empty() ? 0.0 : *std::max_element(ok.begin(), ok.end()), failed);
    }
    // The exit status depends only on whether the claimer exited with 0.
    return stop(WIFEXITED(claimStatus) && WEXITSTATUS(claimStatus) == 0 ? 0 : 1);
}
