#include "base/LineBudget.h"

#include "base/Log.h"

#include <vector>

namespace tessaron {

LineBudget::LineBudget(unsigned lines, std::chrono::milliseconds window, HeldBack heldBack)
    : lines_(lines), window_(window), heldBack_(std::move(heldBack)) {}

void LineBudget::error(const std::string& source, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::string> heldBack;
    bool write = false;
    {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = bursts_.try_emplace(source);
        Burst& burst = it->second;
        if (!fresh && now >= burst.ends) {
            if (burst.suppressed > 0) heldBack = heldBack_(source, burst.suppressed);
            burst = Burst{};
            fresh = true;
        }
        if (fresh) burst.ends = now + window_;
        if (burst.logged < lines_) {
            ++burst.logged;
            write = true;
        } else {
            ++burst.suppressed;
        }
    }
    if (heldBack) logError(*heldBack);
    if (write) logError(line);
}

std::optional<std::chrono::steady_clock::time_point> LineBudget::flush(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> heldBack;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        for (auto it = bursts_.begin(); it != bursts_.end();) {
            if (all || now >= it->second.ends) {
                if (it->second.suppressed > 0) heldBack.push_back(heldBack_(it->first, it->second.suppressed));
                it = bursts_.erase(it);
            } else {
                if (!next || it->second.ends < *next) next = it->second.ends;
                ++it;
            }
        }
    }
    for (const auto& line : heldBack) logError(line);
    return next;
}

} // namespace tessaron
