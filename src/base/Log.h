#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

// The daemon's two logging functions: one system-log entry and one line on
// standard error each, except that a standard error which is itself the
// journal's stream gets no line (the entry is already there). Safe from any
// thread.
void log(std::string_view message);
void logError(std::string_view message);

// Whether fd is the stream that the service manager names in
// JOURNAL_STREAM: "<device>:<inode>" in decimal, matching the descriptor's
// own. No value, or any other text, is not.
bool isJournalStream(const char* journalStream, int fd);

// Text from outside (a profile, a request, the management server, a file) in
// a log line: quoted, as a JSON string is, with the backslash and every
// control, format, line and paragraph separator character escaped, so that
// it can neither end the line, nor pass for another one, nor turn what
// follows it around. Invalid UTF-8 becomes U+FFFD.
std::string quotedForLog(std::string_view text);
// The same escapes without the quotes, for outside text in a line whose
// form is fixed (a name between the line's own quotes, a request's lines
// joined by "\n"); text without anything to escape comes out unchanged.
std::string escapedForLog(std::string_view text);

struct LogLine {
    bool error = false;
    std::string message;
};

// Records every line logged while it lives, for tests. Several captures may
// be alive at once; each sees every line.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    bool contains(std::string_view message) const;         // an exact line
    bool containsPart(std::string_view fragment) const;    // any line holding the fragment
    void clear();

    struct State;

private:
    State* state_;
};

} // namespace tessaron
