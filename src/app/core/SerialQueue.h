#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/Executor.h"

namespace tessaron {

// An executor with one thread of its own: tasks run one after another, first
// in first out, so a blocking exchange holds back the ones queued behind it.
class SerialQueue : public Executor {
public:
    explicit SerialQueue(std::string threadName);
    // Drops the tasks that have not started and waits for the running one.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task) override;

private:
    void run();

    std::string threadName_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_; // last: starts once everything above exists
};

} // namespace tessaron
