#include "base/HostLookup.h"

#include "ScriptedNameServer.h"
#include "base/Runtime.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace tessaron;
using test::ScriptedNameServer;
using Answers = std::map<std::string, std::optional<std::string>>;
using Family = HostLookup::Family;

namespace {

auto after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
constexpr std::chrono::seconds generous{30};

// An io_context run by two threads while a test lasts, without work of its
// own: once a test's lookups are done nothing may be left on it.
class HostLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_.emplace(io.get_executor());
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    void TearDown() override { ranOut(); }

    // Lets go of the io_context and waits until its threads ran out of work.
    void ranOut() {
        work_.reset();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    std::future<Answers> start(const HostLookup& lookup, std::vector<std::string> names, Family family,
                               std::chrono::steady_clock::time_point deadline) {
        return asio::co_spawn(io, lookup.resolveAll(std::move(names), family, deadline), asio::use_future);
    }
    Answers resolveAll(const HostLookup& lookup, std::vector<std::string> names, Family family,
                       std::chrono::steady_clock::time_point deadline) {
        return start(lookup, std::move(names), family, deadline).get();
    }

    asio::io_context io;

private:
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

const std::map<std::string, ScriptedNameServer::Name> script = {
    {"both.test", {{"192.0.2.1"}, {"2001:db8::1"}, false}},
    {"four.test", {{"192.0.2.4", "192.0.2.5"}, {}, false}},
    {"six.test", {{}, {"2001:db8::6"}, false}},
    {"empty.test", {{}, {}, false}},
    {"silent.test", {{}, {}, true}},
};

} // namespace

// A name resolves to the family it has: its IPv4 address when it has one,
// else its IPv6 address; asked for IPv4 only, an IPv6-only name has none. A
// name the server says does not exist, or that has no address, has none.
// Every name is asked once however often it comes.
TEST_F(HostLookupTest, ANameResolvesToTheFamilyItHas) {
    ScriptedNameServer server(script);
    const HostLookup lookup(io.get_executor(), HostLookupOptions{{}, {server.server()}});
    const std::vector<std::string> names = {"both.test", "four.test", "six.test", "empty.test", "none.test",
                                            "six.test"};
    struct Case {
        Family family;
        Answers expected;
    } cases[] = {
        {Family::eitherPreferringIpv4,
         {{"both.test", "192.0.2.1"},
          {"four.test", "192.0.2.4"},
          {"six.test", "2001:db8::6"},
          {"empty.test", std::nullopt},
          {"none.test", std::nullopt}}},
        {Family::ipv4,
         {{"both.test", "192.0.2.1"},
          {"four.test", "192.0.2.4"},
          {"six.test", std::nullopt},
          {"empty.test", std::nullopt},
          {"none.test", std::nullopt}}},
    };
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        SCOPED_TRACE(round);
        EXPECT_EQ(resolveAll(lookup, names, c.family, after(generous)), c.expected);
    }
    // Each name once a round, for each family it was asked (IPv4, then
    // IPv6 in the first round; IPv4 alone in the second).
    EXPECT_EQ(server.asked("six.test"), 3);
    EXPECT_EQ(server.asked("none.test"), 3);
    EXPECT_EQ(resolveAll(lookup, {}, Family::eitherPreferringIpv4, after(generous)), Answers{});
}

// A name whose server never answers has no address once the deadline has
// passed, and the names answered in time keep theirs. The lookup is then
// given up: its sockets are closed, no question is asked again, and nothing
// of it is left on the io_context.
TEST_F(HostLookupTest, AtTheDeadlineALookupIsGivenUpAndCostsNothingMore) {
    ScriptedNameServer server(script);
    // Questions are sent again after 1 s, 2 s later, 4 s later.
    const std::string resolvConf = ::testing::TempDir() + "/host-lookup-resolv.conf";
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:5\n";
    const HostLookup lookup(io.get_executor(), HostLookupOptions{resolvConf, {server.server()}});
    // The io_context's reactor keeps its own descriptors from its first wait on.
    resolveAll(lookup, {"both.test"}, Family::ipv4, after(generous));
    const size_t descriptors = openDescriptors();

    const Answers answers =
        resolveAll(lookup, {"silent.test", "both.test"}, Family::eitherPreferringIpv4, after(std::chrono::milliseconds(2000)));
    EXPECT_EQ(answers, (Answers{{"silent.test", std::nullopt}, {"both.test", "192.0.2.1"}}));
    EXPECT_EQ(openDescriptors(), descriptors);
    const int asked = server.asked("silent.test");
    EXPECT_GE(asked, 2);
    // Past the next time a living lookup would ask again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(server.asked("silent.test"), asked);
    ranOut();
}

// Lookups share no thread and no queue: while many wait for a silent name
// server, another lookup is answered, and they all end at their own deadline.
TEST_F(HostLookupTest, LookupsWaitingForASilentServerHoldNoOtherBack) {
    ScriptedNameServer silent({}, true);
    ScriptedNameServer answering(script);
    const HostLookup stalled(io.get_executor(), HostLookupOptions{{}, {silent.server()}});
    const HostLookup quick(io.get_executor(), HostLookupOptions{{}, {answering.server()}});
    std::vector<std::future<Answers>> waiting;
    for (int i = 0; i < 40; ++i)
        waiting.push_back(start(stalled, {"name" + std::to_string(i) + ".test"}, Family::eitherPreferringIpv4,
                                after(std::chrono::seconds(6))));
    EXPECT_EQ(resolveAll(quick, {"four.test"}, Family::eitherPreferringIpv4, after(generous)),
              (Answers{{"four.test", "192.0.2.4"}}));
    for (auto& lookup : waiting)
        EXPECT_EQ(lookup.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (auto& lookup : waiting) EXPECT_FALSE(lookup.get().begin()->second);
}

// A name that could never be asked, and a channel without a usable server,
// give no address and no error.
TEST_F(HostLookupTest, NoUsableServerGivesNoAddress) {
    const HostLookup noServer(io.get_executor(), HostLookupOptions{{}, {"not a server"}});
    EXPECT_EQ(resolveAll(noServer, {"both.test"}, Family::eitherPreferringIpv4, after(generous)),
              (Answers{{"both.test", std::nullopt}}));
    // Nothing listens on this port; the refusal ends the lookup.
    const HostLookup refused(io.get_executor(), HostLookupOptions{{}, {"127.0.0.1:9"}});
    EXPECT_EQ(resolveAll(refused, {"both.test", "bad..name"}, Family::eitherPreferringIpv4, after(generous)),
              (Answers{{"both.test", std::nullopt}, {"bad..name", std::nullopt}}));
}
