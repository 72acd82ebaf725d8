// The test management server run as a program, as integration tests and the
// demo use it: started, scripted over its control endpoint, and stopped.
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BackendTestSupport.h"
#include "platform/ProcessRunner.h"

namespace tessaron::test {
namespace {

using nlohmann::json;

// The path is fixed at build time from TESSARON_BINARY_DIR, so the server program must be built
// before this test runs.
const std::string kProgram = TESSARON_BINARY_DIR "/tools/test-management-server/test-management-server";

// One plain-HTTP exchange with the loopback control endpoint; the client
// under test speaks only HTTPS, so this goes over a bare socket.
std::string control(int port, const std::string& method, const std::string& target, const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When nothing listens on the port the reply is an empty string; the json::parse of the
    // recorded requests below would then throw instead of passing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // "Connection: close" makes the server end the connection after its reply, and that end is
    // what stops the receive loop below; Content-Length is sent even when it is 0.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    // This reads until the peer closes (recv returns 0) or an error occurs, so the whole reply is
    // in memory before it is split.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // Only the text after the first blank line is returned; the status line and headers are
    // dropped, so a 500 reply and a 200 reply with the same body look alike.
    auto bodyStart = reply.find("\r\n\r\n");
    return bodyStart == std::string::npos ? std::string() : reply.substr(bodyStart + 4);
}

TEST(TestServerProgram, ServesAndIsScriptedOverItsControlEndpoint) {
    const std::string dir = makeTempDir();
    const std::string out = dir + "/ready.json";
    platform::SpawnOptions spawn;
    // The server's standard output goes to ready.json, where it writes one JSON line with its
    // ports and addresses once it serves.
    spawn.stdoutPath = out;
    const pid_t pid = platform::spawnProcess(kProgram, {"--dir", dir + "/certs"}, spawn);
    ASSERT_GT(pid, 0);

    json ready;
    // This polls at most 300 times, 100 ms apart, which is about 30 seconds, and stops at the
    // first non-empty line.
    for (int i = 0; i < 300 && ready.is_null(); ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && !line.empty()) ready = json::parse(line);
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(ready.is_null()) << "the server never said it was ready";
    const int controlPort = ready["controlPort"];

    {
        // The runtime and client live in this block, so they are destroyed before the shutdown
        // request at the end.
        Runtime runtime;
        BackendClientOptions o;
        o.dataDirectory = dir + "/data";
        o.caFile = ready["caFile"];
        o.echoUrl = ready["echoUrl"];
        BackendClient c(runtime.makeStrand(), runtime.blockingPool(), ready["baseUrl"], "key-1", o);
        // Runs one client coroutine to completion on the runtime's executor and returns its result
        // to this thread.
        auto run = [&](auto task) { return runBlocking(runtime.io().get_executor(), std::move(task)); };

        // The reply is scripted before registerClient, so the register call gets
        // HeartbeatIntervalMinutes 9 back.
        control(controlPort, "POST", "/status-reply", R"({"IsActive":true,"HeartbeatIntervalMinutes":9})");
        auto reply = run(c.registerClient(kClientId, "mac-01", "alice", {}, true));
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["HeartbeatIntervalMinutes"], 9);

        // A 500 reply for the version path makes getVersion return an empty (false) result.
        control(controlPort, "POST", "/script", R"({"path":"/api/version/macos","status":500,"body":"{}"})");
        EXPECT_FALSE(run(c.getVersion()));

        auto recorded = json::parse(control(controlPort, "GET", "/requests"));
        // Only the two client calls are counted, so the requests on the control endpoint are not
        // recorded in this list.
        ASSERT_EQ(recorded.size(), 2u);
        EXPECT_EQ(recorded[0]["target"], "/api/clients/register");
        EXPECT_EQ(json::parse(recorded[0]["body"].get<std::string>())["ClientKey"], kClientId);
        EXPECT_EQ(recorded[1]["target"], "/api/version/macos");
    }

    control(controlPort, "POST", "/shutdown");
    int status = 0;
    // Shutdown must end the process by itself, with exit status 0; waitpid blocks until it does.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tessaron::test
