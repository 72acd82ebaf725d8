#pragma once
#include <QObject>

#include "app/core/Executor.h"

namespace tessaron {

// Runs tasks on the thread of the Qt event loop, in the order they were
// posted; may be posted to from any thread that ends before it is destroyed.
// Tasks still queued when it is destroyed are dropped.
class MainThreadExecutor : public Executor {
public:
    MainThreadExecutor();
    void post(std::function<void()> task) override;

private:
    QObject context_;
};

} // namespace tessaron
