/*
 * Checks SerialQueue's two guarantees. Posted tasks run one at a time, in posting order, on a
 * thread other than the poster's. Destroying the queue blocks until the task in progress returns.
 */
#include "app/core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

using namespace tessaron;

TEST(SerialQueue, RunsTasksInOrderOneAtATimeOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    std::promise<std::thread::id> worker;
    {
        SerialQueue queue("tessaron-ipc");
        for (int i = 0; i < 50; ++i)
            queue.post([&, i] {
                // fetch_add returning nonzero means another task was still inside, which would be
                // an overlap.
                if (running.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                running.fetch_sub(1);
            });
        std::promise<void> done;
        // The last task records the worker thread's id and signals that all 50 earlier tasks have
        // run.
        queue.post([&] {
            worker.set_value(std::this_thread::get_id());
            done.set_value();
        });
        done.get_future().wait();
    }
    // order and overlapped are read only after the queue was destroyed at the closing brace above.
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(worker.get_future().get(), std::this_thread::get_id());
}

TEST(SerialQueue, EndingWaitsForTheRunningTask) {
    std::promise<void> started, release;
    std::atomic<bool> finished{false};
    auto queue = std::make_unique<SerialQueue>("tessaron-ipc");
    queue->post([&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
    });
    started.get_future().wait();
    // reset runs on another thread because the destructor is expected to block.
    auto ending = std::async(std::launch::async, [&] { queue.reset(); });
    // The destructor cannot return while the first task is held.
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    ending.get();
    // finished can only be true here if the destructor returned after the held task completed.
    EXPECT_TRUE(finished);
}
