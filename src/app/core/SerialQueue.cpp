/*
 * Runs posted tasks on one worker thread in the order they were posted. Post appends under the
 * mutex and wakes the worker. The worker takes one task at a time and runs it with the mutex
 * released, so a task may post more.
 */
#include "app/core/SerialQueue.h"

#include "platform/ThreadName.h"

namespace tessaron {

SerialQueue::SerialQueue(std::string threadName) : threadName_(std::move(threadName)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    platform::setCurrentThreadName(threadName_.c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The predicate covers wake-ups that arrive before the wait starts or without cause.
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace tessaron
