#pragma once
// The text of the status reply sent last, kept so that a status asked
// again with nothing changed (the app asks every few seconds) is not
// written out anew: with hundreds of profiles it is several pages, every
// quote in it escaped once more as the reply carries it.
#include <memory>
#include <mutex>
#include <string>

#include "ipc/IpcMessages.h"

namespace tessaron {

class LastStatusText {
public:
    // reply.toJson(), the kept text when reply equals the reply it was
    // written for.
    std::shared_ptr<const std::string> textOf(const PipeResponse& reply);

private:
    std::mutex mutex_;
    PipeResponse reply_;
    std::shared_ptr<const std::string> text_;
};

} // namespace tessaron
