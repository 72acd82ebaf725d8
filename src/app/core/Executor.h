#pragma once
#include <functional>

namespace tessaron {

// Somewhere to run tasks: one at a time, in the order they were posted. The
// app has two: the serial worker that makes every socket exchange, and the
// main thread, where every observable value is read and written.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> task) = 0;
};

} // namespace tessaron
