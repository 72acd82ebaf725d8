#include "app/core/AppLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace tessaron;

namespace {

// "<device>:<inode>" of a descriptor, shifted by the deltas: what the
// service manager puts in JOURNAL_STREAM for the stream it hands over.
std::string streamName(int fd, long long deviceDelta, long long inodeDelta) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(static_cast<long long>(st.st_dev) + deviceDelta) + ":" +
           std::to_string(static_cast<long long>(st.st_ino) + inodeDelta);
}

// Everything waiting on a non-blocking descriptor.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

} // namespace

// Standard error as a user unit gets it: a stream socket to the journal,
// named in JOURNAL_STREAM. What the app writes there is a second journal
// entry beside the one written through the journal's own interface.
TEST(AppLog, WritesStandardErrorOnlyWhenItIsNotTheJournal) {
    const struct {
        const char* what;
        std::optional<std::pair<long long, long long>> journalStream; // deltas from stderr's own; none: unset
        std::string onStderr;
    } cases[] = {
        {"stderr is the journal's stream", std::pair{0LL, 0LL}, ""},
        {"another inode", std::pair{0LL, 1LL}, "[app] one\n[app] two\n"},
        {"another device", std::pair{1LL, 0LL}, "[app] one\n[app] two\n"},
        {"no journal stream", std::nullopt, "[app] one\n[app] two\n"},
    };
    for (const auto& c : cases) {
        int journal[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
        ASSERT_EQ(::fcntl(journal[1], F_SETFL, O_NONBLOCK), 0);
        const int saved = ::dup(STDERR_FILENO);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(::dup2(journal[0], STDERR_FILENO), STDERR_FILENO);
        if (c.journalStream)
            ::setenv("JOURNAL_STREAM",
                     streamName(STDERR_FILENO, c.journalStream->first, c.journalStream->second).c_str(), 1);
        AppLogCapture capture;
        appLog("one");
        appLog("two");
        ::unsetenv("JOURNAL_STREAM");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(journal[0]);
        EXPECT_EQ(drain(journal[1]), c.onStderr) << c.what;
        ::close(journal[1]);
        // The system-log entry is written either way.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"one", "two"})) << c.what;
    }
}
