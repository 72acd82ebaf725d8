#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// One line to the system log (category "app") and, with "[app] " in front,
// to standard error, unless standard error is the journal's own stream
// (JOURNAL_STREAM names its device and inode), which already holds the
// entry. Safe from any thread.
void appLog(std::string_view message);

// Records every line appLog writes while it lives, for tests.
class AppLogCapture {
public:
    AppLogCapture();
    ~AppLogCapture();
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();

    struct State;

private:
    State* state_;
};

} // namespace tessaron
