#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaron::test {

// A step of the engine that holds whoever reaches it until the test opens it.
// A step the code never lets go of would hold forever; this one gives way on
// its own after a while, so that such a fault fails the test instead.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

} // namespace tessaron::test
