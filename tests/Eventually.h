#pragma once
// Polls, for up to 30 s, a condition that another thread or process brings
// about; never a measure of speed.
#include <chrono>
#include <thread>

namespace tessaron::test {

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace tessaron::test
