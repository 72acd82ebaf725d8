#include "base/Log.h"

#include "platform/SystemLog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tessaron {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

std::mutex capturesMutex;
std::vector<LogCapture::State*>& captures() {
    static std::vector<LogCapture::State*> list;
    return list;
}

// One write call per line so concurrent lines never interleave.
void writeStderr(std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

void record(bool error, std::string_view message) {
    std::lock_guard lock(capturesMutex);
    for (auto* state : captures()) {
        std::lock_guard l(state->mutex);
        state->lines.push_back({error, std::string(message)});
    }
}

void log(std::string_view message) {
    platform::writeSystemLog("tessarond", "daemon", platform::SystemLogLevel::info, message);
    writeStderr("[tessarond] ", message);
    record(false, message);
}

void logError(std::string_view message) {
    platform::writeSystemLog("tessarond", "daemon", platform::SystemLogLevel::error, message);
    writeStderr("[tessarond] ERROR ", message);
    record(true, message);
}

std::string quotedForLog(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogCapture::LogCapture() : state_(new State) {
    std::lock_guard lock(capturesMutex);
    captures().push_back(state_);
}

LogCapture::~LogCapture() {
    {
        std::lock_guard lock(capturesMutex);
        auto& list = captures();
        list.erase(std::remove(list.begin(), list.end(), state_), list.end());
    }
    delete state_;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard l(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(std::string_view message) const {
    std::lock_guard l(state_->mutex);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const LogLine& line) { return line.message == message; });
}

bool LogCapture::containsPart(std::string_view fragment) const {
    std::lock_guard l(state_->mutex);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const LogLine& line) { return line.message.find(fragment) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard l(state_->mutex);
    state_->lines.clear();
}

} // namespace tessaron
