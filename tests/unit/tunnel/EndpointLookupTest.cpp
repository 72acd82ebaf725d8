#include "tunnel/EndpointLookup.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace tessaron;
using Answers = std::map<std::string, std::optional<std::string>>;

namespace {

// A resolver whose names in hung never answer until released; the others
// answer at once from known. It counts how often each name is asked and how
// many lookups run at the same time.
class ScriptedResolver {
public:
    ScriptedResolver(std::map<std::string, std::string> known, std::set<std::string> hung)
        : known_(std::move(known)), hung_(std::move(hung)) {}
    ~ScriptedResolver() { release(); }

    HostResolver resolver() {
        return [this](const std::string& host) -> std::optional<std::string> {
            std::unique_lock lock(mutex_);
            ++asked_[host];
            ++running_;
            mostAtOnce_ = std::max(mostAtOnce_, running_);
            if (hung_.contains(host)) {
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
            --running_;
            changed_.notify_all();
            const auto it = known_.find(host);
            return it == known_.end() ? std::nullopt : std::optional(it->second);
        };
    }
    void release() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        // Lookups still inside hold this object; they leave before it goes.
        changed_.wait(lock, [&] { return running_ == 0; });
    }
    std::map<std::string, int> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }
    // Waits until n lookups are held.
    void awaitHeld(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_ >= n; });
    }

private:
    std::map<std::string, std::string> known_;
    std::set<std::string> hung_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> asked_;
    int running_ = 0, mostAtOnce_ = 0;
    bool released_ = false;
};

auto after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
constexpr std::chrono::seconds generous{30};
constexpr std::chrono::milliseconds passing{300};
// Long enough for a loaded machine to start a thread and answer from memory.
constexpr std::chrono::seconds shortDeadline{2};

} // namespace

TEST(EndpointLookup, EveryNameIsAskedOnceAndAnswersAsTheResolverDoes) {
    ScriptedResolver names({{"a.example", "192.0.2.1"}, {"b.example", "192.0.2.2"}}, {});
    EndpointLookup lookup(names.resolver());
    EXPECT_EQ(lookup.resolveAll({"a.example", "none.example", "b.example", "a.example"}, after(generous)),
              (Answers{{"a.example", "192.0.2.1"}, {"b.example", "192.0.2.2"}, {"none.example", std::nullopt}}));
    EXPECT_EQ(names.asked(), (std::map<std::string, int>{{"a.example", 1}, {"b.example", 1}, {"none.example", 1}}));
    EXPECT_EQ(lookup.resolveAll({}, after(generous)), Answers{});
}

// The names that answer keep their answers; the one whose name servers stay
// silent has none once the deadline has passed, and its late answer is lost.
TEST(EndpointLookup, ANameWithoutAnswerByTheDeadlineHasNoAddress) {
    ScriptedResolver names({{"a.example", "192.0.2.1"}, {"silent.example", "192.0.2.9"}}, {"silent.example"});
    EndpointLookup lookup(names.resolver());
    const Answers answers = lookup.resolveAll({"silent.example", "a.example"}, after(shortDeadline));
    EXPECT_EQ(answers, (Answers{{"a.example", "192.0.2.1"}, {"silent.example", std::nullopt}}));
    names.release();
    EXPECT_EQ(names.asked()["silent.example"], 1);
}

// Silent names are asked side by side, a few at a time per call, and all the
// calls together hold no more threads than allowed: a call that finds them
// all busy asks nothing and has no address by its deadline.
TEST(EndpointLookup, ACallUsesAFewThreadsAndTheAllowanceBoundsThemAll) {
    std::set<std::string> hung;
    std::vector<std::string> many;
    for (int i = 0; i < 50; ++i) {
        many.push_back("n" + std::to_string(i) + ".example");
        hung.insert(many.back());
    }
    ScriptedResolver names({{"a.example", "192.0.2.1"}}, hung);
    EndpointLookup lookup(names.resolver(), 3, 3);
    Answers first;
    std::thread silent([&] { first = lookup.resolveAll(many, after(generous)); });
    names.awaitHeld(3);
    EXPECT_EQ(lookup.resolveAll({"a.example"}, after(passing)), (Answers{{"a.example", std::nullopt}}));
    EXPECT_FALSE(names.asked().contains("a.example"));
    EXPECT_EQ(names.asked().size(), 3u);

    names.release();
    silent.join();
    EXPECT_EQ(first.size(), 50u);
    EXPECT_EQ(names.asked().size(), 50u);
    EXPECT_EQ(names.mostAtOnce(), 3);
    // Once the threads are free again, names are answered.
    EXPECT_TRUE(test::eventually(
        [&] { return lookup.resolveAll({"a.example"}, after(passing)) == Answers{{"a.example", "192.0.2.1"}}; }));
}
