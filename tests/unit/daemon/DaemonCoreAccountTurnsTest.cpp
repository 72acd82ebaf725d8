// No account's tunnel work decides another's wait: while several accounts'
// bring-ups are held at a step, another account's connect, disconnect and
// delete are answered; a profile's turn is its account's, so work on a
// same-named profile of another account is refused at once where one name
// cannot be up twice, and is never waited for; a refusal for a bring-up the
// refused account cannot see says what it is.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "EngineGate.h"
#include "TunnelRig.h"

namespace tessaron {
namespace {

using test::command;
using test::Gate;
using test::TunnelRig;

class AccountTurnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: wireguard-go is run only from root-owned locations";
    }
};

PipeCommand named(CommandType type, std::string name) {
    PipeCommand c = command(type);
    c.profileName = std::move(name);
    return c;
}

// A connect started on a thread of its own, held at its route step.
struct HeldConnect {
    std::string user;
    std::string profile;
    std::string route;
    Gate gate;
    std::atomic<bool> done{false};
    PipeResponse reply;
    std::thread thread;
};

// Starts each connect and returns once each has reached its route step: its
// process runs under the interface it was given.
void startHeld(TunnelRig& t, std::vector<std::unique_ptr<HeldConnect>>& held, int firstIface) {
    t.rig.network.before = [&held](const std::string& call) {
        for (auto& h : held)
            if (call.rfind("route ", 0) == 0 && call.find(" " + h->route) != std::string::npos) h->gate.pass();
    };
    int iface = firstIface;
    for (auto& h : held) {
        t.mode("normal", "utun" + std::to_string(iface++));
        HeldConnect* c = h.get();
        c->thread = std::thread([&t, c] {
            c->reply = t.connect(c->user, c->profile);
            c->done = true;
        });
        ASSERT_TRUE(c->gate.entered()) << c->user << "'s bring-up never reached its route step";
    }
}

bool anyDone(const std::vector<std::unique_ptr<HeldConnect>>& held) {
    for (const auto& h : held)
        if (h->done) return true;
    return false;
}

void releaseAll(std::vector<std::unique_ptr<HeldConnect>>& held) {
    for (auto& h : held) h->gate.open();
    for (auto& h : held)
        if (h->thread.joinable()) h->thread.join();
}

TEST_F(AccountTurnsTest, OtherAccountsSlowBringUpsHoldNoneOfAnothersCommands) {
    constexpr int hostile = 4;
    TunnelRig t(true);
    std::vector<std::unique_ptr<HeldConnect>> held;
    for (int i = 0; i < hostile; ++i) {
        auto h = std::make_unique<HeldConnect>();
        h->user = "slow" + std::to_string(i);
        h->profile = "wide" + std::to_string(i);
        h->route = "10." + std::to_string(20 + i) + ".0.0/24";
        t.rig.configs.saveConfig(h->user, h->profile, test::profileText(h->route), false);
        held.push_back(std::move(h));
    }
    t.rig.configs.saveConfig("bob", "own", test::profileText("10.2.0.0/24", "10.0.0.3/32"), false);
    startHeld(t, held, 20);
    if (HasFatalFailure()) return releaseAll(held);

    // Each command answers while every other bring-up is still held.
    t.mode("normal", "utun30");
    EXPECT_EQ(t.connect("bob", "own"), PipeResponse::ok());
    EXPECT_FALSE(anyDone(held));
    EXPECT_EQ(t.disconnect("bob", "own"), PipeResponse::ok());
    EXPECT_FALSE(anyDone(held));
    EXPECT_EQ(t.rig.dispatch(named(CommandType::deleteProfile, "own"), "bob"), PipeResponse::ok());
    EXPECT_FALSE(anyDone(held));
    EXPECT_TRUE(t.rig.configs.profiles("bob").empty());

    releaseAll(held);
    for (auto& h : held) {
        EXPECT_EQ(h->reply, PipeResponse::ok()) << h->user;
        EXPECT_EQ(t.disconnect(h->user, h->profile), PipeResponse::ok()) << h->user;
    }
    EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
    EXPECT_TRUE(t.markers().empty());
}

TEST_F(AccountTurnsTest, AnotherAccountsProfileOfTheSameNameIsNeverWaitedFor) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "work", test::profileText("10.1.0.0/24"), false);
    t.rig.configs.saveConfig("bob", "work", test::profileText("10.2.0.0/24", "10.0.0.3/32"), false);
    std::vector<std::unique_ptr<HeldConnect>> held;
    held.push_back(std::make_unique<HeldConnect>());
    held[0]->user = "alice";
    held[0]->profile = "work";
    held[0]->route = "10.1.0.0/24";
    startHeld(t, held, 7);
    if (HasFatalFailure()) return releaseAll(held);

    // One name is one tunnel: bob's cannot come up beside alice's, and is
    // told so at once; what is bob's alone goes on without waiting.
    EXPECT_EQ(t.connect("bob", "work"),
              PipeResponse::fail("A tunnel named 'work' is being brought up for another account."));
    EXPECT_EQ(t.disconnect("bob", "work"), PipeResponse::fail("Tunnel 'work' is not active."));
    EXPECT_EQ(t.rig.dispatch(named(CommandType::deleteProfile, "work"), "bob"), PipeResponse::ok());
    EXPECT_TRUE(t.rig.configs.profiles("bob").empty());
    EXPECT_FALSE(held[0]->done);

    releaseAll(held);
    EXPECT_EQ(held[0]->reply, PipeResponse::ok());
    t.rig.configs.saveConfig("bob", "work", test::profileText("10.2.0.0/24", "10.0.0.3/32"), false);
    EXPECT_EQ(t.connect("bob", "work"),
              PipeResponse::fail("A tunnel named 'work' is already up for another account."));
    EXPECT_EQ(t.disconnect("bob", "work"),
              PipeResponse::fail("Not authorized to disconnect another user's tunnel."));
    // Bob's delete takes only bob's profile; alice's tunnel stays up.
    EXPECT_EQ(t.rig.dispatch(named(CommandType::deleteProfile, "work"), "bob"), PipeResponse::ok());
    EXPECT_TRUE(t.rig.state.isConnected("work"));
    EXPECT_EQ(t.rig.configs.profiles("alice"), std::vector<std::string>{"work"});
    EXPECT_EQ(t.disconnect("alice", "work"), PipeResponse::ok());
    EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
    EXPECT_TRUE(t.markers().empty());
}

// Bob cannot see alice's tunnel before it is up, so the refusal says what
// stands in the way; a tunnel bob can see, or one of his own coming up, is
// named.
TEST_F(AccountTurnsTest, AnOverlapWithABringUpUnderWayIsToldInWordsTheRefusedAccountUnderstands) {
    TunnelRig t(true);
    t.rig.configs.saveConfig("alice", "grab", test::profileText("10.66.0.0/16"), false);
    t.rig.configs.saveConfig("alice", "also", test::profileText("10.66.1.0/24", "10.0.0.4/32"), false);
    t.rig.configs.saveConfig("bob", "mine", test::profileText("10.66.0.0/24", "10.0.0.3/32"), false);
    std::vector<std::unique_ptr<HeldConnect>> held;
    held.push_back(std::make_unique<HeldConnect>());
    held[0]->user = "alice";
    held[0]->profile = "grab";
    held[0]->route = "10.66.0.0/16";
    startHeld(t, held, 7);
    if (HasFatalFailure()) return releaseAll(held);

    const PipeResponse namesIt = PipeResponse::fail("AllowedIPs in 'also' overlap with the active tunnel 'grab'. "
                                                  "Disconnect 'grab' first.");
    struct Case {
        const char* what;
        const char* user;
        const char* profile;
        PipeResponse refusal;
    } whileComingUp[] = {
        {"another account's, not yet shown", "bob", "mine",
         PipeResponse::fail("AllowedIPs in 'mine' overlap with a tunnel that another account is bringing up. "
                            "Try again once it is up or has failed.")},
        {"the account's own", "alice", "also", namesIt},
    };
    for (const Case& c : whileComingUp) EXPECT_EQ(t.connect(c.user, c.profile), c.refusal) << c.what;
    EXPECT_FALSE(held[0]->done);

    releaseAll(held);
    ASSERT_EQ(held[0]->reply, PipeResponse::ok());
    // Up, it is in bob's status too, and named.
    EXPECT_EQ(t.connect("bob", "mine"),
              PipeResponse::fail("AllowedIPs in 'mine' overlap with the active tunnel 'grab'. Disconnect 'grab' "
                                 "first."));
    EXPECT_EQ(t.disconnect("alice", "grab"), PipeResponse::ok());
    EXPECT_TRUE(test::eventually([&] { return t.fake.running().empty(); }));
}

} // namespace
} // namespace tessaron
