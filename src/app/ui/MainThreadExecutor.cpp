/*
 * Queues each task as a call on context_, so it runs on the event loop of the thread that owns
 * that object, in posting order.
 */
#include "app/ui/MainThreadExecutor.h"

namespace tessaron {

MainThreadExecutor::MainThreadExecutor() = default;

void MainThreadExecutor::post(std::function<void()> task) {
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

} // namespace tessaron
