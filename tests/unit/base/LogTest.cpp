#include "base/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tessaron;

namespace {

// What fn writes to standard error.
std::string stderrOf(const std::function<void()>& fn) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string out;
    // Drained while fn runs, so a pipe that fills never blocks the writers.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    });
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    fn();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    return out;
}

TEST(Log, StandardErrorLines) {
    struct Case {
        bool error;
        std::string message, line;
    } cases[] = {
        {false, "x", "[tessarond] x\n"},
        {true, "x", "[tessarond] ERROR x\n"},
        {false, "", "[tessarond] \n"},
        {false, "Tunnel up \xE2\x80\x94 office", "[tessarond] Tunnel up \xE2\x80\x94 office\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        auto out = stderrOf([&] { c.error ? logError(c.message) : log(c.message); });
        EXPECT_EQ(out, c.line);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].error, c.error);
        EXPECT_EQ(capture.lines()[0].message, c.message);
    }
}

// "<device>:<inode>" of a descriptor, as the service manager writes it.
std::string streamName(int fd, long long deviceDelta = 0, long long inodeDelta = 0) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(static_cast<long long>(st.st_dev) + deviceDelta) + ":" +
           std::to_string(static_cast<long long>(st.st_ino) + inodeDelta);
}

// Under the service manager standard error is often the journal itself; a
// line written there as well would reach the journal twice.
TEST(Log, StandardErrorThatIsTheJournalGetsNoLine) {
    struct Case {
        std::optional<std::pair<long long, long long>> journalStream; // deltas from stderr's own; none: unset
        bool lineOnStderr;
    } cases[] = {
        {std::pair{0LL, 0LL}, false},
        {std::pair{0LL, 1LL}, true},
        {std::pair{1LL, 0LL}, true},
        {std::nullopt, true},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        auto out = stderrOf([&] {
            if (c.journalStream)
                ::setenv("JOURNAL_STREAM",
                         streamName(STDERR_FILENO, c.journalStream->first, c.journalStream->second).c_str(), 1);
            log("one");
            logError("two");
            ::unsetenv("JOURNAL_STREAM");
        });
        EXPECT_EQ(out, c.lineOnStderr ? "[tessarond] one\n[tessarond] ERROR two\n" : "");
        EXPECT_EQ(capture.lines().size(), 2u);
    }
}

TEST(Log, JournalStreamDecision) {
    char path[] = "/tmp/tessaron-logtest-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string own = streamName(fd);
    const struct {
        std::string text;
        bool journal;
    } cases[] = {
        {own, true},
        {streamName(fd, 0, 1), false},
        {streamName(fd, 1, 0), false},
        {"", false},
        {own + ":", false},
        {own + "\n", false},
        {" " + own, false},
        {own.substr(0, own.find(':')) + ":", false},
        {own.substr(own.find(':')), false},
        {own.substr(0, own.find(':')) + ":x", false},
        {own + "0", false},
        {"99999999999999999999999999:" + own.substr(own.find(':') + 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isJournalStream(c.text.c_str(), fd), c.journal) << c.text;
    EXPECT_FALSE(isJournalStream(nullptr, fd));
    ::close(fd);
    EXPECT_FALSE(isJournalStream(own.c_str(), fd)) << "a closed descriptor is no stream";
}

TEST(Log, ConcurrentLinesStayWhole) {
    const std::string long1(3000, 'a'), long2(3000, 'b');
    auto out = stderrOf([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) log(t % 2 ? long1 : long2);
            });
        for (auto& th : threads) th.join();
    });
    size_t start = 0, lines = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        auto line = out.substr(start, end - start);
        EXPECT_TRUE(line == "[tessarond] " + long1 || line == "[tessarond] " + long2);
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 80u);
}

// Where journald runs, the entry is there with our fields.
TEST(Log, SystemLogEntry) {
    if (::access("/run/systemd/journal/socket", W_OK) != 0 || ::access("/usr/bin/journalctl", X_OK) != 0)
        GTEST_SKIP() << "no journald on this machine";
    const std::string marker = "log-test-" + std::to_string(::getpid());
    stderrOf([&] { logError(marker); });
    std::string out;
    for (int attempt = 0; attempt < 50 && out.find(marker) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FILE* p = ::popen(("/usr/bin/journalctl -o export --no-pager TESSARON_CATEGORY=daemon MESSAGE=" + marker).c_str(), "r");
        ASSERT_NE(p, nullptr);
        out.clear();
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(out.find("TESSARON_SUBSYSTEM=com.kestrom.tessaron"), std::string::npos);
    EXPECT_NE(out.find("PRIORITY=3"), std::string::npos);
    EXPECT_NE(out.find("SYSLOG_IDENTIFIER=tessarond"), std::string::npos);
}

} // namespace

// Outside text in a log line: quoted as a JSON string is, with every
// character that could end the line, hide itself or turn the text around
// escaped, and the backslash that begins the escapes escaped too.
TEST(Log, QuotingTable) {
    struct Case {
        std::string text, quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain text 1.2.3.4/24", "\"plain text 1.2.3.4/24\""},
        {"B\u00fcro \u65e5\u672c \u2014 \U0001F600", "\"B\u00fcro \u65e5\u672c \u2014 \U0001F600\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\nb", "\"a\\\\nb\""},
        {"a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
        {std::string("a\0b\x1b\x7f", 5), "\"a\\u0000b\\u001b\\u007f\""},
        {"a\u0085b\u009bc", "\"a\\u0085b\\u009bc\""},             // C1 controls, NEL among them
        {"a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},             // line and paragraph separators
        {"a\u202eb\u2066c\u200ed", "\"a\\u202eb\\u2066c\\u200ed\""}, // bidirectional controls
        {"a\u200db\u00adc\ufeff", "\"a\\u200db\\u00adc\\ufeff\""},  // format characters
        {"a\U000E0041", "\"a\\udb40\\udc41\""},                   // a tag character, as a surrogate pair
        {"a\xff" "b\xc3", "\"a\ufffdb\ufffd\""},                   // invalid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quotedForLog(c.text), c.quoted) << c.quoted;
        // Without the quotes, and without escaping the quote character.
        std::string bare = c.quoted.substr(1, c.quoted.size() - 2);
        for (size_t at; (at = bare.find("\\\"")) != std::string::npos;) bare.erase(at, 1);
        EXPECT_EQ(escapedForLog(c.text), bare) << c.quoted;
    }
}
