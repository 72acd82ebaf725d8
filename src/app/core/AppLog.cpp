#include "app/core/AppLog.h"

#include "base/Log.h"
#include "platform/SystemLog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tessaron {

struct AppLogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

std::mutex capturesMutex;
std::vector<AppLogCapture::State*>& captures() {
    static std::vector<AppLogCapture::State*> list;
    return list;
}

// The whole line in one write call, so lines from two threads never mix.
void writeStderr(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 7);
    line.append("[app] ").append(message).push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

void appLog(std::string_view message) {
    platform::writeSystemLog("TessaronApp", "app", platform::SystemLogLevel::info, message);
    // Started as a user unit, standard error is the journal itself: a line
    // there would be the entry's second copy. Asked at every line, as the
    // daemon does, since the descriptor may be moved meanwhile.
    if (!isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) writeStderr(message);
    std::lock_guard lock(capturesMutex);
    for (auto* state : captures()) {
        std::lock_guard l(state->mutex);
        state->lines.emplace_back(message);
    }
}

AppLogCapture::AppLogCapture() : state_(new State) {
    std::lock_guard lock(capturesMutex);
    captures().push_back(state_);
}

AppLogCapture::~AppLogCapture() {
    {
        std::lock_guard lock(capturesMutex);
        auto& list = captures();
        list.erase(std::remove(list.begin(), list.end(), state_), list.end());
    }
    delete state_;
}

std::vector<std::string> AppLogCapture::lines() const {
    std::lock_guard l(state_->mutex);
    return state_->lines;
}

void AppLogCapture::clear() {
    std::lock_guard l(state_->mutex);
    state_->lines.clear();
}

} // namespace tessaron
