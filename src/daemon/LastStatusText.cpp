/*
 * Keeps the JSON of the last reply it serialized and returns that same text while later replies
 * compare equal; serialization runs outside the lock, so two threads may both serialize, and the
 * text stored last is what is kept.
 */
#include "daemon/LastStatusText.h"

namespace tessaron {

std::shared_ptr<const std::string> LastStatusText::textOf(const PipeResponse& reply) {
    {
        std::lock_guard lock(mutex_);
        if (text_ && reply == reply_) return text_;
    }
    auto text = std::make_shared<const std::string>(reply.toJson());
    std::lock_guard lock(mutex_);
    reply_ = reply;
    text_ = text;
    return text;
}

} // namespace tessaron
