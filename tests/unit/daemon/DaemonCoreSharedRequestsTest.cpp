// The account commands that each make a request to the management server
// (register, syncStatus, mfaEnrollConfirm): however many accounts ask at
// once, one request of a kind is under way, and those that came meanwhile
// get its outcome. Counted at the test management server, which holds its
// reply until every request has reached the core.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "CoreTestSupport.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = tessaron::testserver;
using test::command;
using test::CoreRig;
using test::eventually;

constexpr int concurrent = 20;

PipeCommand mfaCode(const std::string& code) {
    PipeCommand c = command(CommandType::mfaEnrollConfirm);
    c.mfaCode = code;
    return c;
}

// Starts each command on the core, as concurrent IPC connections would, and
// returns once each has run up to its first wait: the strand runs what was
// posted to it in order.
std::vector<std::future<PipeResponse>> startAll(CoreRig& rig, const std::vector<PipeCommand>& commands) {
    std::vector<std::future<PipeResponse>> replies;
    for (size_t i = 0; i < commands.size(); ++i)
        replies.push_back(asio::co_spawn(rig.core.strand(),
                                         rig.core.dispatch(commands[i], i % 2 ? "alice" : "bob"), asio::use_future));
    rig.run(rig.core.buildTunnelStatus("alice"));
    return replies;
}

std::vector<PipeResponse> answers(std::vector<std::future<PipeResponse>>& replies) {
    std::vector<PipeResponse> all;
    for (auto& reply : replies) {
        if (reply.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "a request was never answered";
            continue;
        }
        all.push_back(reply.get());
    }
    return all;
}

TEST(SharedServerRequests, ConcurrentRequestsOfAKindMakeOneServerRequest) {
    struct Case {
        const char* what;
        PipeCommand command;
        std::string path;
        size_t requests; // an enrolment code is shared only within its account
    } cases[] = {
        {"register", command(CommandType::registerClient), "/api/clients/register", 1},
        {"syncStatus", command(CommandType::syncStatus), "/api/clients/register", 1},
        {"mfaEnrollConfirm", mfaCode("123456"), "/api/clients/mfa/enroll-confirm", 2},
    };
    for (const auto& c : cases) {
        CoreRig rig(true);
        rig.server->setStatusReply({{"IsActive", true}, {"HeartbeatIntervalMinutes", 1000}});
        rig.server->script(c.path, ts::Behaviour::stall());
        auto replies = startAll(rig, std::vector<PipeCommand>(concurrent, c.command));
        ASSERT_TRUE(eventually([&] { return rig.server->requestsTo(c.path).size() == c.requests; })) << c.what;
        rig.server->clearScripts();
        rig.server->releaseStalls();

        const std::vector<PipeResponse> all = answers(replies);
        ASSERT_EQ(all.size(), size_t(concurrent)) << c.what;
        for (const PipeResponse& reply : all) EXPECT_TRUE(reply.success) << c.what << ": " << reply.error.value_or("");
        if (c.command.command != CommandType::syncStatus) {
            // A status is each account's own; the other replies are one outcome.
            for (const PipeResponse& reply : all) EXPECT_EQ(reply, all.front()) << c.what;
        }
        rig.run(rig.core.buildTunnelStatus("alice"));
        EXPECT_EQ(rig.server->requestsTo(c.path).size(), c.requests) << c.what;

        // Once it has ended, the next request asks the server anew.
        const size_t before = rig.server->requestsTo(c.path).size();
        EXPECT_TRUE(rig.dispatch(c.command).success) << c.what;
        EXPECT_EQ(rig.server->requestsTo(c.path).size(), before + 1) << c.what;
    }
}

TEST(SharedServerRequests, AllWaitingGetTheFailureOfTheOneRequest) {
    CoreRig rig(true);
    ts::Behaviour failing = ts::Behaviour::stall(); // then answers 503
    failing.status = 503;
    rig.server->script("/api/clients/register", failing);
    auto replies = startAll(rig, std::vector<PipeCommand>(concurrent, command(CommandType::registerClient)));
    ASSERT_TRUE(eventually([&] { return rig.server->requestsTo("/api/clients/register").size() == 1; }));
    rig.server->releaseStalls();

    const RegistrationResult unreachable{false, "Could not reach the registration server. Please try again later."};
    for (const PipeResponse& reply : answers(replies)) {
        ASSERT_TRUE(reply.success && reply.dataJson);
        EXPECT_EQ(RegistrationResult::fromJson(*reply.dataJson), unreachable);
    }
    EXPECT_EQ(rig.server->requestsTo("/api/clients/register").size(), 1u);
}

// An enrolment code is the request's own input: only the same code of the
// same account shares the outcome. Another code waits its turn, never
// answered with the outcome of a code it did not send, and another account's
// codes never refuse or hold it.
TEST(SharedServerRequests, EachAccountsCodesReachTheServerInTurn) {
    CoreRig rig(true);
    ts::Behaviour once = ts::Behaviour::stall();
    once.times = 1;
    rig.server->script("/api/clients/mfa/enroll-confirm", once);
    const auto sentCodes = [&] {
        std::vector<std::string> codes;
        for (const auto& r : rig.server->requestsTo("/api/clients/mfa/enroll-confirm"))
            codes.push_back(json::parse(r.body)["Code"]);
        return codes;
    };
    // Bob's first code is held at the server; his next two wait behind it,
    // a same code shares one of them, and a fourth is one too many.
    auto bobs = startAll(rig, {mfaCode("111111")});
    ASSERT_TRUE(eventually([&] { return sentCodes().size() == 1; }));
    std::vector<std::future<PipeResponse>> queued;
    for (const char* code : {"222222", "333333", " 222222 "})
        queued.push_back(asio::co_spawn(rig.core.strand(), rig.core.dispatch(mfaCode(code), "bob"), asio::use_future));
    EXPECT_EQ(rig.dispatch(mfaCode("444444"), "bob"),
              PipeResponse::fail("Too many of your two-factor codes are waiting to be checked. Please wait for "
                                 "their answers before sending another."));

    // Root's and alice's codes reach the server meanwhile and are answered.
    EXPECT_EQ(rig.dispatch(mfaCode("555555"), "root"), PipeResponse::ok());
    EXPECT_EQ(rig.dispatch(mfaCode("111111"), "alice"), PipeResponse::ok());
    EXPECT_EQ(sentCodes(), (std::vector<std::string>{"111111", "555555", "111111"}));

    rig.server->releaseStalls();
    for (const PipeResponse& reply : answers(bobs)) EXPECT_EQ(reply, PipeResponse::ok());
    for (const PipeResponse& reply : answers(queued)) EXPECT_EQ(reply, PipeResponse::ok());
    EXPECT_EQ(sentCodes(), (std::vector<std::string>{"111111", "555555", "111111", "222222", "333333"}));
    // Bob's queue has drained: he may send again.
    EXPECT_EQ(rig.dispatch(mfaCode("444444"), "bob"), PipeResponse::ok());
}

} // namespace
} // namespace tessaron
