// A tunnel whose wireguard-go ends without a teardown: the core sees the
// process end and removes the tunnel as a teardown would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "TunnelRig.h"
#include "base/Log.h"

namespace tessaron {
namespace {

using nlohmann::json;
using test::TunnelRig;

class TunnelExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
        t = std::make_unique<TunnelRig>(true);
        t->rig.configs.saveConfig("alice", "corp", test::profileWithDns("10.1.0.0/24"), false);
    }
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& r : t->rig.server->requestsTo("/api/clients/event")) out.push_back(json::parse(r.body));
        return out;
    }
    bool dnsRemoved() const {
        const auto calls = t->rig.network.calls();
        return std::find(calls.begin(), calls.end(), "remove-dns utun7") != calls.end();
    }

    std::unique_ptr<TunnelRig> t;
};

TEST_F(TunnelExitTest, AKilledWireguardGoTakesItsTunnelWithIt) {
    LogCapture logs;
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(test::eventually([&] { return events().size() == 1; }));
    const std::vector<pid_t> running = t->fake.running();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_FALSE(dnsRemoved());

    ::kill(running[0], SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !t->rig.state.isConnected("corp"); }));
    EXPECT_TRUE(logs.contains("Tunnel 'corp' ended unexpectedly (pid " + std::to_string(running[0]) +
                              ", killed by signal 9)"));
    EXPECT_FALSE(logs.contains("Tunnel 'corp' down"));
    EXPECT_TRUE(t->markers().empty());
    EXPECT_TRUE(dnsRemoved());
    ASSERT_TRUE(test::eventually([&] { return events().size() == 2; }));
    EXPECT_EQ(events()[1]["EventType"], "Disconnect");
    EXPECT_EQ(events()[1]["Username"], "alice");
    EXPECT_EQ(events()[1]["TunnelName"], "corp");

    // A new start of the profile is a new tunnel.
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    const std::vector<pid_t> again = t->fake.running();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], running[0]);
    EXPECT_EQ(t->disconnect("alice", "corp"), PipeResponse::ok());
}

// The tunnel's own teardown is no unexpected end.
TEST_F(TunnelExitTest, ADisconnectIsNoUnexpectedEnd) {
    LogCapture logs;
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    const std::vector<pid_t> running = t->fake.running();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(t->disconnect("alice", "corp"), PipeResponse::ok());
    ASSERT_TRUE(test::eventually([&] { return t->fake.running().empty(); }));
    ASSERT_TRUE(test::eventually([&] { return events().size() == 2; }));
    // What the core started on its strand by now has run.
    t->rig.run([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_FALSE(logs.containsPart("ended unexpectedly"));
    EXPECT_EQ(events().size(), 2u);
}

// The process of a tunnel the core still counts as up is gone (its end not
// yet seen, or not seeable): a connect starts the tunnel afresh.
TEST_F(TunnelExitTest, AConnectOfATunnelWhoseProcessIsGoneStartsItAfresh) {
    ASSERT_EQ(t->connect("alice", "corp"), PipeResponse::ok());
    const std::vector<pid_t> running = t->fake.running();
    ASSERT_EQ(running.size(), 1u);
    // Held on the strand, the core cannot see the end before the connect.
    ASSERT_EQ(t->rig.run([](TunnelRig* rig, pid_t pid) -> asio::awaitable<PipeResponse> {
        ::kill(pid, SIGKILL);
        while (platform::LinuxTunnelProcessInspector().identity(pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        PipeCommand c = test::command(CommandType::connect);
        c.profileName = "corp";
        const PipeResponse reply = co_await rig->rig.core.dispatch(c, "alice");
        co_return reply;
    }(t.get(), running[0])), PipeResponse::ok());
    const std::vector<pid_t> again = t->fake.running();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], running[0]);
    EXPECT_TRUE(t->rig.state.isConnected("corp"));
    EXPECT_EQ(t->markers(), std::vector<std::string>{"corp.json"});
    EXPECT_EQ(t->disconnect("alice", "corp"), PipeResponse::ok());
}

} // namespace
} // namespace tessaron
