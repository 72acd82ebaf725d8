#pragma once
#include <deque>
#include <functional>

#include "app/core/Executor.h"

namespace tessaron::test {

// Keeps posted tasks until the test runs them, on the test's own thread.
class ManualExecutor : public Executor {
public:
    void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
    size_t pending() const { return tasks_.size(); }
    bool runOne() {
        if (tasks_.empty()) return false;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        task();
        return true;
    }
    void runAll() {
        while (runOne()) {
        }
    }
    void clear() { tasks_.clear(); }

private:
    std::deque<std::function<void()>> tasks_;
};

} // namespace tessaron::test
