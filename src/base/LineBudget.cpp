/*
 * Limits log lines per source: each source has a window in which up to lines_ lines are written
 * and the rest only counted. When a window ends, noticed by a later write or by flush, heldBack_
 * makes a line reporting the count, logged as an error if any held-back line was one.
 */
#include "base/LineBudget.h"

#include "base/Log.h"

#include <utility>
#include <vector>

namespace tessaron {

LineBudget::LineBudget(unsigned lines, std::chrono::milliseconds window, HeldBack heldBack)
    : lines_(lines), window_(window), heldBack_(std::move(heldBack)) {}

void LineBudget::error(const std::string& source, const std::string& line) { write(source, line, true); }

void LineBudget::info(const std::string& source, const std::string& line) { write(source, line, false); }

void LineBudget::tellHeldBack(const std::string& source, const Burst& burst) const {
    const std::string line = heldBack_(source, burst.suppressed);
    if (burst.suppressedError)
        logError(line);
    else
        log(line);
}

void LineBudget::write(const std::string& source, const std::string& line, bool isError) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<Burst> ended;
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = bursts_.try_emplace(source);
        Burst& burst = it->second;
        // The first line after a window ends reports the old burst and starts a new window in
        // which that line is counted first.
        if (!fresh && now >= burst.ends) {
            if (burst.suppressed > 0) ended = burst;
            burst = Burst{};
            fresh = true;
        }
        if (fresh) burst.ends = now + window_;
        if (burst.logged < lines_) {
            ++burst.logged;
            written = true;
        } else {
            // Example: with lines_ 3, a fourth line in one window is held back, making suppressed
            // 1.
            ++burst.suppressed;
            burst.suppressedError = burst.suppressedError || isError;
        }
    }
    // Logging happens after the lock is released, so writing the lines never holds up other
    // sources.
    if (ended) tellHeldBack(source, *ended);
    if (!written) return;
    if (isError)
        logError(line);
    else
        log(line);
}

// Reports and forgets every ended burst, or every burst when all is set; returns the earliest end
// among those left, or none if none remain.
std::optional<std::chrono::steady_clock::time_point> LineBudget::flush(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, Burst>> ended;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        for (auto it = bursts_.begin(); it != bursts_.end();) {
            if (all || now >= it->second.ends) {
                if (it->second.suppressed > 0) ended.emplace_back(it->first, it->second);
                it = bursts_.erase(it);
            } else {
                if (!next || it->second.ends < *next) next = it->second.ends;
                ++it;
            }
        }
    }
    for (const auto& [source, burst] : ended) tellHeldBack(source, burst);
    return next;
}

} // namespace tessaron
