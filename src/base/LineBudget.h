#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tessaron {

// Lines of many sources (an account, a tunnel), at most so many per source
// and window, so that no source can flood the log and crowd out the others.
// The rest are counted and told in one line once the window ends; that line
// is an error line when any of those it counts was one. Safe from any thread.
class LineBudget {
public:
    // heldBack: the line that tells how many lines of a source were held back.
    using HeldBack = std::function<std::string(const std::string& source, unsigned count)>;
    LineBudget(unsigned lines, std::chrono::milliseconds window, HeldBack heldBack);

    void error(const std::string& source, const std::string& line);
    void info(const std::string& source, const std::string& line);
    // Reports the lines held back in windows that have ended (all: in every
    // window); the end of the next window still open, if any.
    std::optional<std::chrono::steady_clock::time_point> flush(bool all = false);

private:
    struct Burst {
        std::chrono::steady_clock::time_point ends;
        unsigned logged = 0;
        unsigned suppressed = 0;
        bool suppressedError = false;
    };
    void write(const std::string& source, const std::string& line, bool isError);
    void tellHeldBack(const std::string& source, const Burst& burst) const;

    const unsigned lines_;
    const std::chrono::milliseconds window_;
    const HeldBack heldBack_;
    std::mutex mutex_;
    std::map<std::string, Burst> bursts_;
};

} // namespace tessaron
