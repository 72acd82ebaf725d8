/*
 * Provides a fixture that owns a runtime, a test management server and a fresh temporary data
 * directory, and that builds clients wired to all three. Tests take options() when they need to
 * change something, pass the copy to makeClient, then drive the client's coroutines to completion
 * with run. Only one client exists at a time, since each makeClient call and the destructor
 * destroy the previous one first.
 */
#pragma once
// Shared pieces of the management-server client tests: a runtime, the test
// management server, a private data directory and a client wired to them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "TestManagementServer.h"
#include "backend/BackendClient.h"
#include "base/Runtime.h"
#include "ipc/Error.h"
#include "platform/AtomicFile.h"

namespace tessaron::test {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;

inline const std::string kClientId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Declared inline so several test files can include the header without duplicate definitions.
inline std::string makeTempDir() {
    char tmpl[] = "/tmp/tessaron-backend-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class BackendFixture : public ::testing::Test {
protected:
    // Lets derived fixtures start the server with different options.
    explicit BackendFixture(ts::ServerOptions serverOptions = {}) : server(std::move(serverOptions)) {}
    ~BackendFixture() override {
        client.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dataDir, ignored);
    }

    // Returns a fresh copy on each call. It trusts the server's CA file, uses its echo URL and
    // sets every time-out to 20 s.
    BackendClientOptions options() const {
        BackendClientOptions o;
        o.dataDirectory = dataDir;
        o.caFile = server.caFile();
        o.echoUrl = server.echoUrl();
        // Generous, but short enough that a failing path ends a test quickly.
        o.timeouts.request = 20s;
        o.timeouts.poll = 20s;
        o.timeouts.upload = 20s;
        o.timeouts.download = 20s;
        o.timeouts.wanIp = 20s;
        return o;
    }

    BackendClient& makeClient(std::string baseUrl, std::string apiKey = "key-1") {
        return makeClient(std::move(baseUrl), std::move(apiKey), options());
    }
    BackendClient& makeClient(std::string baseUrl, std::string apiKey, BackendClientOptions o) {
        client.reset();
        client = std::make_unique<BackendClient>(runtime.makeStrand(), runtime.blockingPool(), std::move(baseUrl),
                                                 std::move(apiKey), std::move(o));
        return *client;
    }
    BackendClient& makeClient() { return makeClient(server.baseUrl()); }

    // Blocks until the coroutine finishes and rethrows what it threw, which is what the tests'
    // exception checks rely on.
    template <class T>
    T run(asio::awaitable<T> task) {
        return runBlocking(runtime.io().get_executor(), std::move(task));
    }

    Runtime runtime;
    ts::TestManagementServer server;
    // Declared after runtime and server, so it is destroyed before them; the destructor has
    // already reset client.
    std::string dataDir = makeTempDir();
    std::unique_ptr<BackendClient> client;
};

} // namespace tessaron::test
