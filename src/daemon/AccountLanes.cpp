#include "daemon/AccountLanes.h"

#include <vector>

namespace tessaron {

AccountLanes::~AccountLanes() {
    std::vector<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [account, lane] : lanes_) {
            for (auto& job : lane.queued) dropped.push_back(std::move(job));
            lane.queued.clear();
            if (lane.thread.joinable()) threads.push_back(std::move(lane.thread));
        }
    }
    // Outside the lock: what a dropped piece's awaiting coroutine releases
    // may queue nothing more (stopping_), but it may take time.
    dropped.clear();
    for (std::thread& thread : threads) thread.join();
}

size_t AccountLanes::threads() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [account, lane] : lanes_)
        if (!lane.finished) ++n;
    return n;
}

void AccountLanes::post(const std::string& account, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reclaimFinished();
    Lane& lane = lanes_[account];
    lane.queued.push_back(std::move(job));
    if (lane.thread.joinable()) return;
    lane.finished = false;
    lane.thread = std::thread([this, &lane] { drain(lane); });
}

void AccountLanes::drain(Lane& lane) {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !lane.queued.empty()) {
        std::function<void()> job = std::move(lane.queued.front());
        lane.queued.pop_front();
        lock.unlock();
        job();
        // Destroyed before the lock is taken again: it may own the last
        // reference to what its coroutine was awaiting with.
        job = nullptr;
        lock.lock();
    }
    lane.finished = true;
}

void AccountLanes::reclaimFinished() {
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        Lane& lane = it->second;
        if (!lane.finished) {
            ++it;
            continue;
        }
        // Its thread has only to return: the join is immediate.
        lane.thread.join();
        it = lanes_.erase(it);
    }
}

} // namespace tessaron
