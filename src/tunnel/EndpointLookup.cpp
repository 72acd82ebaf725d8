#include "tunnel/EndpointLookup.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tessaron {

namespace {

// One call's names, shared by the caller and its lookup threads; the last
// of them to let go frees it.
struct Round {
    HostResolver resolver;
    std::mutex mutex;
    std::condition_variable answered;
    std::deque<std::string> waiting;
    std::map<std::string, std::optional<std::string>> answers;
    bool abandoned = false; // the caller's deadline has passed
};

void lookUp(std::shared_ptr<Round> round, std::shared_ptr<std::atomic<unsigned>> running) {
    for (;;) {
        std::string name;
        {
            std::lock_guard lock(round->mutex);
            if (round->abandoned || round->waiting.empty()) break;
            name = std::move(round->waiting.front());
            round->waiting.pop_front();
        }
        std::optional<std::string> address;
        try {
            address = round->resolver(name);
        } catch (...) {
            // A resolver that fails gives no address.
        }
        std::lock_guard lock(round->mutex);
        round->answers[name] = std::move(address);
        round->answered.notify_all();
    }
    running->fetch_sub(1);
}

} // namespace

EndpointLookup::EndpointLookup(HostResolver resolver, unsigned threadsPerCall, unsigned threadsInAll)
    : resolver_(std::move(resolver)), threadsPerCall_(threadsPerCall), threadsInAll_(threadsInAll),
      running_(std::make_shared<std::atomic<unsigned>>(0)) {}

std::map<std::string, std::optional<std::string>>
EndpointLookup::resolveAll(const std::vector<std::string>& names,
                           std::chrono::steady_clock::time_point deadline) const {
    auto round = std::make_shared<Round>();
    round->resolver = resolver_;
    for (const std::string& name : names) {
        if (round->answers.contains(name)) continue;
        round->answers[name] = std::nullopt;
        round->waiting.push_back(name);
    }
    std::map<std::string, std::optional<std::string>> result = round->answers;
    const size_t asked = round->waiting.size();
    round->answers.clear();
    if (asked == 0) return result;

    // Takes a thread only while the whole allowance is not in use.
    const auto takeThread = [this] {
        unsigned now = running_->load();
        while (now < threadsInAll_)
            if (running_->compare_exchange_weak(now, now + 1)) return true;
        return false;
    };
    for (size_t i = 0; i < std::min<size_t>(asked, threadsPerCall_) && takeThread(); ++i) {
        try {
            std::thread(lookUp, round, running_).detach();
        } catch (const std::system_error&) {
            running_->fetch_sub(1);
            break;
        }
    }

    std::unique_lock lock(round->mutex);
    round->answered.wait_until(lock, deadline, [&] { return round->answers.size() == asked; });
    round->abandoned = true;
    for (auto& [name, address] : round->answers) result[name] = std::move(address);
    return result;
}

} // namespace tessaron
