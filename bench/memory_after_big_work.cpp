// How much memory the real tessarond holds before, during and after big work,
// in the namespace harness (real wireguard-go, the test management server on
// the client namespace's loopback): idle, then a 3 MB poll reply of 1,000,000
// sibling values, then connects of profiles with 2,000, 8,000 and 20,000
// routes, each disconnected again. For each, the peak resident size while it
// ran and the resident size 8 s after it, against the bounds below.
//
//   bench_memory_after_big_work [tessarond]
//       (root; default the tessarond of this build; another build's
//       tessarond gives the figures to compare with)
#include "DaemonBenchSupport.h"
#include "NetnsHarness.h"
#include "TunnelBenchSupport.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tessaron;
using namespace tessaron::bench;

namespace {

// What the daemon may hold: a reply is read with at most 100,000 values in
// 4 MiB, which bounds its peak; once work is done, what it took is given
// back within a few seconds.
constexpr double kPeakAboveIdleMiB = 64;
constexpr double kAfterAboveIdleMiB = 8;

// VmRSS or VmHWM (the peak since the last reset) of pid, in MiB.
double residentMiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
    return -1;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void settle() { std::this_thread::sleep_for(std::chrono::seconds(8)); }

// The disjoint host routes of 172.16.0.0/12 from the first on.
std::string hostRoutes(int routes) {
    std::string list;
    for (int i = 0; i < routes; ++i) {
        const unsigned host = (172u << 24) | (16u << 16) | static_cast<unsigned>(i);
        if (i) list += ", ";
        list += std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
                std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255) + "/32";
    }
    return list;
}

// {"IsActive":true,"x":[{},{},...]}: three bytes a value, each of which
// costs the most once built.
std::string siblingValues(std::size_t count) {
    std::string text = R"({"IsActive":true,"x":[)";
    text.reserve(text.size() + 3 * count + 2);
    for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
}

struct Row {
    std::string work;
    double peak = 0;
    double after = 0;
    bool done = false;
};

// The daemon's next poll after the pushed reply (which answers the poll it
// holds open) shows it has handled it.
bool bigReply(NetnsDaemon& daemon) {
    auto& server = daemon.server();
    const std::size_t polls = server.requestsTo("/api/clients/poll").size();
    server.pushPollReply(testserver::Behaviour::respond(200, siblingValues(1000000)));
    for (int i = 0; i < 1200; ++i) {
        if (server.requestsTo("/api/clients/poll").size() > polls) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool wideConnect(NetnsDaemon& daemon, const harness::NetnsHarness& net, int routes) {
    const std::string name = "wide" + std::to_string(routes);
    PipeCommand upload = command(CommandType::uploadConfig, name);
    upload.configContent =
        net.clientProfile("10.77.0.0/24, " + hostRoutes(routes), harness::NetnsHarness::gatewayUnderlay, 0);
    const auto uploaded = request(daemon.socketPath(), upload);
    if (!uploaded || !uploaded->success) {
        std::fprintf(stderr, "upload failed: %s\n", uploaded && uploaded->error ? uploaded->error->c_str() : "no reply");
        return false;
    }
    const auto up = request(daemon.socketPath(), command(CommandType::connect, name));
    if (!up || !up->success) {
        std::fprintf(stderr, "connect failed: %s\n", up && up->error ? up->error->c_str() : "no reply");
        return false;
    }
    disconnectAndWait(daemon.socketPath(), daemon.data(), name);
    request(daemon.socketPath(), command(CommandType::deleteProfile, name));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!harness::runningAsRoot()) {
        std::fprintf(stderr, "bench_memory_after_big_work needs root (network namespaces, tun devices)\n");
        return 1;
    }
    const std::string tessarond = argc > 1 ? argv[1] : TESSAROND_PATH;
    ::signal(SIGPIPE, SIG_IGN);
    harness::isolateControlSockets();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    harness::NetnsHarness net;

    NetnsDaemon daemon(net, tessarond);
    if (!daemon.ready()) {
        std::fprintf(stderr, "tessarond did not become ready\n");
        daemon.stop();
        return 1;
    }
    // The interfaces the connects make are looked for in the client namespace.
    harness::NetnsHarness::InClient inClient(net);
    const pid_t pid = daemon.pid();
    settle();
    const double idle = residentMiB(pid, "VmRSS");

    std::vector<Row> rows;
    const auto measure = [&](std::string work, const auto& run) {
        Row row{std::move(work)};
        resetPeak(pid);
        row.done = run();
        row.peak = residentMiB(pid, "VmHWM");
        settle();
        row.after = residentMiB(pid, "VmRSS");
        rows.push_back(row);
    };
    measure("3 MB reply, 1,000,000 sibling values", [&] { return bigReply(daemon); });
    for (const int routes : {2000, 8000, 20000})
        measure(std::to_string(routes) + "-route connect and disconnect",
                [&] { return wideConnect(daemon, net, routes); });
    daemon.stop();

    bool within = true;
    std::printf("tessarond resident size, MiB (bounds: peak idle + %.0f, after idle + %.0f)\n", kPeakAboveIdleMiB,
                kAfterAboveIdleMiB);
    std::printf("%-42s %8s %8s\n", "", "peak", "after");
    std::printf("%-42s %8.1f %8.1f\n", "idle", idle, idle);
    for (const Row& row : rows) {
        const bool ok = row.done && row.peak <= idle + kPeakAboveIdleMiB && row.after <= idle + kAfterAboveIdleMiB;
        within = within && ok;
        std::printf("%-42s %8.1f %8.1f  %s\n", row.work.c_str(), row.peak, row.after,
                    !row.done ? "not done" : ok ? "within" : "over");
    }
    return within ? 0 : 1;
}
