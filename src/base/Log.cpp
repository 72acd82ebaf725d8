/*
 * Sends each daemon line to the system log and, unless standard error is the journal's own stream,
 * to standard error as one write, then hands a copy to every live LogCapture. Captures register
 * their State in a process-wide list under capturesMutex, and record walks that list while holding
 * it, so a capture being destroyed is unlinked before its State is freed. The escaping functions
 * walk the text byte by byte. They copy printable ASCII and valid UTF-8 that needs no escape as it
 * stands, and write JSON-style escapes, or U+FFFD for ill-formed bytes, for the rest.
 */
#include "base/Log.h"

#include "platform/SystemLog.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessaron {

// Each capture's recorded lines, behind a mutex of their own, so reading one capture takes only
// that capture's lock.
struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

std::mutex capturesMutex;
// A function-local static, so the list exists before the first capture or log call whatever the
// order of static initialisation.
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
    // A partial write resumes where it stopped, and a call interrupted by a signal is retried; any
    // other failure, or a write of zero bytes, drops the rest of the line.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Asked at every line: a daemon run by hand may have its standard error
// moved, and the question costs one fstat.
bool stderrIsJournal() { return isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO); }

} // namespace

// Example: "8:1234" gives device 8 and inode 1234; "8:", ":1234", "8:12x" or a leading sign fail
// the parse checks, and the result is true only if fstat on fd reports both numbers.
bool isJournalStream(const char* journalStream, int fd) {
    if (!journalStream) return false;
    const char* end = journalStream + std::strlen(journalStream);
    unsigned long long device = 0, inode = 0;
    auto [afterDevice, deviceError] = std::from_chars(journalStream, end, device);
    if (deviceError != std::errc() || afterDevice == journalStream || afterDevice == end || *afterDevice != ':')
        return false;
    const char* inodeStart = afterDevice + 1;
    auto [afterInode, inodeError] = std::from_chars(inodeStart, end, inode);
    if (inodeError != std::errc() || afterInode == inodeStart || afterInode != end) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void record(bool error, std::string_view message) {
    std::lock_guard lock(capturesMutex);
    // Held across the whole loop, so no capture can be unlinked and deleted while a line is being
    // appended to it.
    for (auto* state : captures()) {
        std::lock_guard l(state->mutex);
        state->lines.push_back({error, std::string(message)});
    }
}

void log(std::string_view message) {
    platform::writeSystemLog("tessarond", "daemon", platform::SystemLogLevel::info, message);
    if (!stderrIsJournal()) writeStderr("[tessarond] ", message);
    record(false, message);
}

void logError(std::string_view message) {
    platform::writeSystemLog("tessarond", "daemon", platform::SystemLogLevel::error, message);
    if (!stderrIsJournal()) writeStderr("[tessarond] ERROR ", message);
    record(true, message);
}

namespace {

// The backslash that begins every escape, and whatever could end a line
// (U+2028, U+0085 and the like), be invisible or reorder the text shown
// (U+202E): controls, format characters, line and paragraph separators.
bool needsEscape(UChar32 c) {
    if (c == '\\') return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
    }
}

void appendUtf16Escape(std::string& out, uint32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

void appendEscaped(std::string& out, UChar32 c) {
    switch (c) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    if (c <= 0xFFFF) {
        appendUtf16Escape(out, static_cast<uint32_t>(c));
    } else {
        // As JSON writes a code point beyond the first plane: a surrogate pair.
        const auto v = static_cast<uint32_t>(c) - 0x10000;
        appendUtf16Escape(out, 0xD800 + (v >> 10));
        appendUtf16Escape(out, 0xDC00 + (v & 0x3FF));
    }
}

void appendForLog(std::string& out, std::string_view text, bool quoted) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const uint8_t b = bytes[i];
        // Printable ASCII, nearly all of every line, is copied as it stands.
        if (b >= 0x20 && b < 0x7F && b != '\\' && !(quoted && b == '"')) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT advances i past the sequence it read, at least one byte, and sets c negative
        // when the bytes are not well-formed UTF-8; those bytes are then replaced by the UTF-8
        // encoding of U+FFFD.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else if (needsEscape(c) || (quoted && c == '"'))
            appendEscaped(out, c);
        else
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
}

} // namespace

std::string quotedForLog(std::string_view text) {
    std::string out;
    // Two extra bytes for the quotes; escapes can still make the string grow past this.
    out.reserve(text.size() + 2);
    out.push_back('"');
    appendForLog(out, text, true);
    out.push_back('"');
    return out;
}

std::string escapedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendForLog(out, text, false);
    return out;
}

// Registered before the constructor returns, so every line logged from then on reaches this
// capture.
LogCapture::LogCapture() : state_(new State) {
    std::lock_guard lock(capturesMutex);
    captures().push_back(state_);
}

LogCapture::~LogCapture() {
    {
        std::lock_guard lock(capturesMutex);
        auto& list = captures();
        // Unlinked under the list lock before the delete, so a concurrent record call never
        // reaches the freed State.
        list.erase(std::remove(list.begin(), list.end(), state_), list.end());
    }
    delete state_;
}

// A copy taken under the capture's mutex, which the caller can read while logging goes on.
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

// Drops the recorded lines but leaves the capture registered, so later lines are still recorded.
void LogCapture::clear() {
    std::lock_guard l(state_->mutex);
    state_->lines.clear();
}

} // namespace tessaron
