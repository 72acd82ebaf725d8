// How long root's and another account's connect, disconnect and delete of a
// plain profile (an IP endpoint) and their two-factor confirm take, quiet and
// while 4 or 16 other accounts loop connects of slow profiles, through the
// real tessarond in the namespace harness (real wireguard-go, the test
// management server on the client namespace's loopback). Every account but
// root is a temporary system account made for the run and removed after it.
// The slow profiles are wide (routes host routes each) or name their
// endpoint by a name that is never answered: the daemon's /etc/resolv.conf,
// in a mount namespace of its own, names a name server on the client
// namespace's loopback that reads every question and never replies.
//
//   bench_commands_during_hostile_connects [seconds] [routes] [tessarond]
//       (root; default 20 s per load, 20000 routes, the tessarond of this
//       build; another build's tessarond gives the figures to compare with)
#include "DaemonBenchSupport.h"
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace tessaron;
using namespace tessaron::bench;

namespace {

constexpr const char* silentNameServer = "127.0.0.77";
constexpr int maxHostile = 16;

// Temporary system accounts, removed again when this goes.
class TempAccounts {
public:
    TempAccounts() : prefix_("tsb" + std::to_string(::getpid() % 100000)) {}
    ~TempAccounts() {
        for (const std::string& name : names_) platform::runProcess("/usr/sbin/userdel", {name});
    }
    // The uid of a new account; -1 when it could not be made.
    uid_t add(const std::string& suffix) {
        const std::string name = prefix_ + suffix;
        platform::runProcess("/usr/sbin/useradd",
                             {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name});
        const passwd* entry = ::getpwnam(name.c_str());
        if (!entry) return static_cast<uid_t>(-1);
        names_.push_back(name);
        return entry->pw_uid;
    }

private:
    std::string prefix_;
    std::vector<std::string> names_;
};

bool becomeAccount(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry && ::setgroups(0, nullptr) == 0 && ::setgid(entry->pw_gid) == 0 && ::setuid(uid) == 0;
}

std::string addressed(std::string profile, const std::string& address) {
    const std::string line = "Address = ";
    const size_t at = profile.find(line);
    const size_t end = profile.find('\n', at);
    return profile.replace(at + line.size(), end - at - line.size(), address);
}

// routes disjoint host routes in 172.(16 + index).0.0/16.
std::string wideAllowedIps(int index, int routes) {
    std::string list;
    for (int i = 0; i < routes; ++i) {
        if (i) list += ", ";
        list += "172." + std::to_string(16 + index) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255) + "/32";
    }
    return list;
}

// As uid: uploads profile as "slow<uid>", then connects and disconnects it
// until until has passed. In a child process. Each account's profile has a
// name of its own, so that no turn of a shared name lines them up.
[[noreturn]] void loopConnects(const std::string& socketPath, uid_t uid, const std::string& profile,
                               Steady::time_point until) {
    if (!becomeAccount(uid)) ::_exit(1);
    const std::string name = "slow" + std::to_string(uid);
    PipeCommand upload = command(CommandType::uploadConfig, name);
    upload.configContent = profile;
    const auto uploaded = request(socketPath, upload);
    if (!uploaded || !uploaded->success) {
        std::fprintf(stderr, "a hostile upload failed: %s\n",
                     uploaded && uploaded->error ? uploaded->error->c_str() : "no reply");
        ::_exit(1);
    }
    while (Steady::now() < until) {
        const auto up = request(socketPath, command(CommandType::connect, name));
        if (up && up->success) request(socketPath, command(CommandType::disconnect, name));
    }
    ::_exit(0);
}

enum Command { connectCmd, disconnectCmd, deleteCmd, mfaCmd, commandCount };
constexpr std::array<const char*, commandCount> commandNames = {"connect", "disconnect", "delete", "2fa confirm"};

struct Sample {
    int command;
    int ok;
    double ms;
};

// As uid (root stays root): rounds of upload, then timed connect,
// disconnect, delete and two-factor confirm of a plain profile, until until
// has passed; the samples go to fd.
[[noreturn]] void measure(const std::string& socketPath, uid_t uid, const std::string& name,
                          const std::string& profile, Steady::time_point until, int fd) {
    if (uid != 0 && !becomeAccount(uid)) ::_exit(1);
    std::vector<Sample> samples;
    const auto timed = [&](Command which, const PipeCommand& c) {
        const auto start = Steady::now();
        const auto reply = request(socketPath, c);
        samples.push_back(Sample{which, reply && reply->success, ms(Steady::now() - start)});
        if (reply && !reply->success && reply->error)
            std::fprintf(stderr, "%s %s: %s\n", name.c_str(), commandNames[which], reply->error->c_str());
    };
    while (Steady::now() < until) {
        PipeCommand upload = command(CommandType::uploadConfig, name);
        upload.configContent = profile;
        request(socketPath, upload);
        timed(connectCmd, command(CommandType::connect, name));
        timed(disconnectCmd, command(CommandType::disconnect, name));
        timed(deleteCmd, command(CommandType::deleteProfile, name));
        PipeCommand code = command(CommandType::mfaEnrollConfirm);
        code.mfaCode = "123456";
        timed(mfaCmd, code);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t n = samples.size();
    (void)!::write(fd, &n, sizeof n);
    (void)!::write(fd, samples.data(), n * sizeof(Sample));
    ::_exit(0);
}

std::vector<Sample> readSamples(int fd) {
    size_t n = 0;
    std::vector<Sample> samples;
    if (::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return samples;
    samples.resize(n);
    size_t got = 0;
    char* to = reinterpret_cast<char*>(samples.data());
    while (got < n * sizeof(Sample)) {
        const ssize_t r = ::read(fd, to + got, n * sizeof(Sample) - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    samples.resize(got / sizeof(Sample));
    return samples;
}

void print(const std::string& load, const std::string& who, const std::vector<Sample>& samples) {
    for (int c = 0; c < commandCount; ++c) {
        std::vector<double> v;
        int failed = 0;
        for (const Sample& s : samples)
            if (s.command == c) {
                v.push_back(s.ms);
                failed += !s.ok;
            }
        if (v.empty()) {
            std::printf("%-14s %-6s %-12s no answers\n", load.c_str(), who.c_str(), commandNames[c]);
            continue;
        }
        std::sort(v.begin(), v.end());
        const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
        std::printf("%-14s %-6s %-12s %4zu  %8.1f %8.1f %8.1f  %d failed\n", load.c_str(), who.c_str(),
                    commandNames[c], v.size(), at(0.5), at(0.99), v.back(), failed);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_commands_during_hostile_connects needs root (namespaces, accounts)\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int routes = argc > 2 ? std::max(1, std::min(65536, std::atoi(argv[2]))) : 20000;
    const std::string tessarond = argc > 3 ? argv[3] : TESSAROND_PATH;
    ::signal(SIGPIPE, SIG_IGN);
    harness::isolateControlSockets();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    harness::NetnsHarness net;

    // The name server that never answers: bound, never read.
    int silent = -1;
    {
        harness::NetnsHarness::InClient inClient(net);
        silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, silentNameServer, &at.sin_addr);
        if (::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            std::perror("silent name server");
            return 1;
        }
    }
    char pattern[] = "/tmp/tessaron-bench-resolv-XXXXXX";
    const int resolvFd = ::mkstemp(pattern);
    const std::string resolvConf = pattern;
    std::ofstream(resolvConf) << "nameserver " << silentNameServer << "\n";
    ::fchmod(resolvFd, 0644);
    ::close(resolvFd);

    TempAccounts accounts;
    const uid_t probe = accounts.add("p");
    std::vector<uid_t> hostile;
    for (int i = 0; i < maxHostile; ++i) hostile.push_back(accounts.add("h" + std::to_string(i)));
    if (probe == static_cast<uid_t>(-1) ||
        std::count(hostile.begin(), hostile.end(), static_cast<uid_t>(-1)) != 0) {
        std::fprintf(stderr, "could not make the temporary accounts\n");
        ::unlink(resolvConf.c_str());
        return 1;
    }

    NetnsDaemon daemon(net, tessarond, 0711, resolvConf);
    const std::string& socketPath = daemon.socketPath();
    if (!daemon.ready()) {
        std::fprintf(stderr, "tessarond did not become ready\n");
        daemon.stop();
        ::unlink(resolvConf.c_str());
        return 1;
    }

    const std::string plainRoot =
        addressed(net.clientProfile("10.50.0.0/24", harness::NetnsHarness::gatewayUnderlay, 0), "10.79.0.2/32");
    const std::string plainProbe =
        addressed(net.clientProfile("10.51.0.0/24", harness::NetnsHarness::gatewayUnderlay, 0), "10.79.1.2/32");
    struct Load {
        std::string name;
        int accounts;
        bool silentNames;
    } loads[] = {
        {"quiet", 0, false},        {"4 wide", 4, false},    {"16 wide", 16, false},
        {"4 silent-name", 4, true}, {"16 silent-name", 16, true},
    };
    std::printf("routes per wide profile %d, %d s per load\n", routes, seconds);
    std::printf("%-14s %-6s %-12s %4s  %8s %8s %8s  (ms)\n", "load", "who", "command", "n", "median", "p99", "max");
    for (const Load& load : loads) {
        const auto until = Steady::now() + std::chrono::seconds(seconds);
        std::vector<pid_t> loopers;
        for (int i = 0; i < load.accounts; ++i) {
            const std::string address = "10.78." + std::to_string(i) + ".2/32";
            const std::string profile =
                load.silentNames
                    ? addressed(net.clientProfile("10." + std::to_string(100 + i) + ".0.0/24",
                                                  "silent-" + std::to_string(i) + ".tessaron-bench.test", 0),
                                address)
                    : addressed(net.clientProfile(wideAllowedIps(i, routes), harness::NetnsHarness::gatewayUnderlay,
                                                  0),
                                address);
            const pid_t pid = ::fork();
            if (pid == 0) loopConnects(socketPath, hostile[i], profile, until);
            loopers.push_back(pid);
        }
        // The loads get going before anything is measured.
        if (load.accounts) std::this_thread::sleep_for(std::chrono::seconds(2));
        int pipes[2][2];
        pid_t measurers[2];
        const std::pair<uid_t, std::pair<std::string, std::string>> whom[2] = {
            {0, {"root-plain", plainRoot}}, {probe, {"probe-plain", plainProbe}}};
        for (int k = 0; k < 2; ++k) {
            if (::pipe2(pipes[k], O_CLOEXEC) != 0) return 1;
            measurers[k] = ::fork();
            if (measurers[k] == 0) {
                ::close(pipes[k][0]);
                measure(socketPath, whom[k].first, whom[k].second.first, whom[k].second.second, until, pipes[k][1]);
            }
            ::close(pipes[k][1]);
        }
        for (int k = 0; k < 2; ++k) {
            const std::vector<Sample> samples = readSamples(pipes[k][0]);
            ::close(pipes[k][0]);
            ::waitpid(measurers[k], nullptr, 0);
            print(load.name, k == 0 ? "root" : "other", samples);
        }
        for (const pid_t pid : loopers) ::waitpid(pid, nullptr, 0);
        // What a loop left coming up or up goes before the next load.
        for (int i = 0; i < load.accounts; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (becomeAccount(hostile[i])) {
                    request(socketPath, command(CommandType::disconnect, "slow"));
                    request(socketPath, command(CommandType::deleteProfile, "slow"));
                }
                ::_exit(0);
            }
            ::waitpid(pid, nullptr, 0);
        }
    }
    daemon.stop();
    ::close(silent);
    ::unlink(resolvConf.c_str());
    return 0;
}
