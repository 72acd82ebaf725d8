// The status round trip through the real tessarond (peer lookup, decoding,
// dispatch on the core strand, encoding, logging) beside a bare server on the
// same framing that answers the daemon's own reply, byte for byte, with 1, 8 and 64 concurrent
// clients and 0, 50 and 500 profiles stored for the asking account (one in
// ten of them managed); and the daemon's resident and virtual memory while
// idle, after the runs and after 100,000 more requests.
//
// Each profile count has its own daemon and its own bare server, all six
// running at once, and they are measured in turns, round after round: a
// machine shared with others slows one turn as much as the next, so the
// ratios hold within a run however its load drifts.
//
//   bench_IpcStatusBench [path/to/tessarond]     (as root)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/IpcMessages.h"
#include "ipc/IpcProtocol.h"
#include "tunnel/ConfigManager.h"

using namespace tessaron;
using Steady = std::chrono::steady_clock;

namespace {

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a new connection, as the app sends it: the reply, or no
// value on any failure.
std::optional<std::string> exchange(const std::string& path, const std::string& request) {
    const int fd = connectTo(path);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> reply;
    try {
        IpcProtocol::writeMessage(fd, request);
        reply = IpcProtocol::readMessage(fd);
    } catch (const IpcProtocolError&) {
        reply.reset();
    }
    ::close(fd);
    return reply;
}

bool roundTrip(const std::string& path, const std::string& request) {
    const auto reply = exchange(path, request);
    return reply && reply->rfind(R"({"Success":true)", 0) == 0;
}

// The same framing and threading model with nothing behind it.
class BareServer {
public:
    BareServer(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        accept_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    if (stopping_) return;
                    continue;
                }
                std::thread([this, c] {
                    try {
                        IpcProtocol::readMessage(c);
                        IpcProtocol::writeMessage(c, *std::atomic_load(&reply_));
                    } catch (const IpcProtocolError&) {
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    const std::string& path() const { return path_; }
    // The reply to every request from now on.
    void answer(std::string reply) { std::atomic_store(&reply_, std::make_shared<const std::string>(std::move(reply))); }

    ~BareServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    std::shared_ptr<const std::string> reply_ = std::make_shared<const std::string>();
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread accept_;
};

struct Figures {
    double p50us = 0, p99us = 0, perSecond = 0;
    size_t failures = 0;
};

// The latencies of every turn at one server, and the time they took.
struct Samples {
    std::vector<double> latencies;
    double seconds = 0;
    size_t failures = 0;

    Figures figures() {
        std::sort(latencies.begin(), latencies.end());
        Figures f;
        f.p50us = latencies[latencies.size() / 2];
        f.p99us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        f.perSecond = static_cast<double>(latencies.size()) / seconds;
        f.failures = failures;
        return f;
    }
};

// One turn: clients at once, perClient requests each, after a few unmeasured.
void measure(const std::string& path, const std::string& request, int clients, int perClient, Samples& into) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<size_t> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) roundTrip(path, request); // warm-up
            ++ready;
            while (!go) std::this_thread::yield();
            auto& mine = latencies[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(perClient));
            for (int i = 0; i < perClient; ++i) {
                const auto start = Steady::now();
                if (!roundTrip(path, request)) ++failures;
                mine.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
            }
        });
    }
    while (ready < clients) std::this_thread::yield();
    const auto start = Steady::now();
    go = true;
    for (auto& t : threads) t.join();
    into.seconds += std::chrono::duration<double>(Steady::now() - start).count();
    for (auto& l : latencies) into.latencies.insert(into.latencies.end(), l.begin(), l.end());
    into.failures += failures;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmSize:").
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

void printMemory(const char* when, pid_t pid) {
    std::printf("tessarond %-28s RSS %7ld KiB   virtual %9ld KiB   threads %ld\n", when, statusKiB(pid, "VmRSS:"),
                statusKiB(pid, "VmSize:"), statusKiB(pid, "Threads:"));
}

// Profiles "bench-000" ... stored for the account as the upload and the
// claim of pushed profiles store them; every tenth is managed.
void storeProfiles(const std::string& data, const std::string& user, int count) {
    ConfigManager store(data);
    const std::string text = "[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
                             "Address = 10.0.0.2/32\n\n[Peer]\nPublicKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
                             "AllowedIPs = 10.0.0.0/24\nEndpoint = 127.0.0.1:51820\n";
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "bench-%03d", i);
        store.saveConfig(user, name, text, i % 10 == 0);
    }
}

// A tessarond on its own data directory and socket, started and stopped by
// its pid.
class Daemon {
public:
    Daemon(const std::string& program, const std::string& root, int profiles)
        : data_(root + "/data-" + std::to_string(profiles)), socket_(root + "/tessaron-" + std::to_string(profiles) + ".sock") {
        std::filesystem::create_directory(data_);
        std::ofstream(data_ + "/appsettings.json") << R"({"Tessaron":{"BackendUrl":"","ApiKey":""}})";
        storeProfiles(data_, "root", profiles);
        const std::string overrides = root + "/overrides-" + std::to_string(profiles) + ".json";
        std::ofstream(overrides) << R"({"DataDirectory":")" << data_ << R"(","SocketPath":")" << socket_ << R"("})";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2); // the per-command log lines would otherwise flood the terminal
            ::execl(program.c_str(), program.c_str(), "--overrides", overrides.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Daemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const {
        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = connectTo(socket_);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

private:
    std::string data_, socket_;
    pid_t pid_ = -1;
};

int run(const std::string& program, const std::string& root) {
    const std::vector<int> counts = {0, 50, 500};
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (const int profiles : counts) {
        daemons.push_back(std::make_unique<Daemon>(program, root, profiles));
        if (!daemons.back()->started()) {
            std::fprintf(stderr, "tessarond (%s) did not start\n", program.c_str());
            return 1;
        }
    }
    // For a few seconds after a change the daemon reads the directory at
    // every status, however often asked; these figures are for a store at
    // rest, as the app sees it between its uploads. Each status then equals
    // the last, and its reply goes out as the text kept from that one.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const Daemon& largest = *daemons.back();
    printMemory("idle:", largest.pid());

    // The bare servers answer the very bytes each daemon answers, so that
    // both write and the clients read replies of the same size.
    const std::string request = PipeCommand{}.toJson(); // status
    std::vector<std::unique_ptr<BareServer>> bare;
    for (size_t i = 0; i < counts.size(); ++i) {
        const auto reply = exchange(daemons[i]->socket(), request);
        if (!reply) {
            std::fprintf(stderr, "tessarond gave no status reply\n");
            return 1;
        }
        bare.push_back(std::make_unique<BareServer>(root + "/bare-" + std::to_string(counts[i]) + ".sock"));
        bare.back()->answer(*reply);
        std::printf("%-9d reply of %zu bytes from both servers\n", counts[i], reply->size());
    }

    std::printf("status round trip, one connection per request (latency in microseconds)\n");
    std::printf("%-9s %-8s %-10s %10s %10s %12s %9s %14s\n", "profiles", "clients", "server", "p50", "p99",
                "requests/s", "failures", "p50 / 0 prof.");
    constexpr int rounds = 5;
    for (const int clients : {1, 8, 64}) {
        const int perClient = clients == 1 ? 4000 : clients == 8 ? 1000 : 200;
        std::vector<Samples> daemon(counts.size()), plain(counts.size());
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < counts.size(); ++i) {
                measure(daemons[i]->socket(), request, clients, perClient / rounds, daemon[i]);
                measure(bare[i]->path(), request, clients, perClient / rounds, plain[i]);
            }
        }
        const double p50WithoutProfiles = daemon[0].figures().p50us;
        for (size_t i = 0; i < counts.size(); ++i) {
            const Figures d = daemon[i].figures(), b = plain[i].figures();
            std::printf("%-9d %-8d %-10s %10.1f %10.1f %12.0f %9zu %13.2fx\n", counts[i], clients, "tessarond",
                        d.p50us, d.p99us, d.perSecond, d.failures, d.p50us / p50WithoutProfiles);
            std::printf("%-9d %-8d %-10s %10.1f %10.1f %12.0f %9zu\n", counts[i], clients, "bare", b.p50us, b.p99us,
                        b.perSecond, b.failures);
            std::printf("%-9d %-8d %-10s %9.2fx %9.2fx %11.2fx\n", counts[i], clients, "ratio", d.p50us / b.p50us,
                        d.p99us / b.p99us, b.perSecond / d.perSecond);
        }
    }
    printMemory("after the runs:", largest.pid());
    Samples load;
    measure(largest.socket(), request, 64, 100000 / 64 + 1, load);
    std::printf("100,000 more status requests from 64 clients: %zu failures\n", load.failures);
    printMemory("after 100,000 more requests:", largest.pid());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: tessarond refuses to start otherwise\n");
        return 1;
    }
    const std::string program = argc > 1 ? argv[1]
                                         : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                            "src/tessarond")
                                               .string();
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/tessaron-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const int status = run(program, root);
    std::filesystem::remove_all(root);
    return status;
}
