/*
 * Exercises UapiClient against real Unix sockets in a temporary directory made for each test.
 * ScriptedSocket plays the peer: a background thread accepts one connection per scripted reply,
 * reads the request up to its closing blank line, records it, and answers in timed chunks, so the
 * client has to join replies split across reads. The fixture points UapiOptions at that directory
 * with a short I/O time-out, and path asks UapiClient::socketPath for the address so that both
 * sides agree. The tests cover an accepted set, the escaped and redacted line a rejected set
 * produces, reading handshake times from a get, and connect, send, receive and validation
 * failures.
 */
#include "tunnel/UapiClient.h"

#include "base/Log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace tessaron;

namespace {

// A control socket that answers each connection with scripted chunks and
// records what it received.
class ScriptedSocket {
public:
    // Each inner vector is the chunk list for one connection, served in order; the thread stops
    // after the last one or as soon as accept fails.
    ScriptedSocket(const std::string& path, std::vector<std::vector<std::string>> replies) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this, replies = std::move(replies)] {
            for (const auto& chunks : replies) {
                int conn = ::accept(listener_, nullptr, nullptr);
                if (conn < 0) return;
                std::string request;
                char buf[1024];
                // A request is complete once it ends with two newlines. A closed or failed read
                // also ends the loop, so a short request is still recorded.
                while (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\n") != 0) {
                    ssize_t n = ::read(conn, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<size_t>(n));
                }
                received_.push_back(request);
                for (const auto& chunk : chunks) {
                    ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                    // The pause between chunks gives the client the chance to see them in separate
                    // reads, which the split replies in the tests depend on.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ::close(conn);
            }
        });
    }
    ~ScriptedSocket() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown comes before this join so that an accept still waiting, for example when
        // the client never connects, can return an error and end the thread through the conn < 0
        // check.
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    const std::vector<std::string>& received() {
        return received_;
    }

private:
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
    std::vector<std::string> received_;
};

class UapiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, giving each test its own directory so
        // socket files never clash between tests.
        char tmpl[] = "/tmp/tessaron-uapi-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        directory = tmpl;
        options.socketDirectory = directory;
        // The short time-out keeps the silent-peer tests to a fraction of a second.
        options.ioTimeout = std::chrono::milliseconds(300);
    }
    // The directory made here, also when a test points the options elsewhere.
    void TearDown() override {
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }
    // Deriving the path through UapiClient::socketPath puts the test server exactly where the
    // client will dial for that interface.
    std::string path(const std::string& iface = "utun9") { return UapiClient::socketPath(iface, options); }
    // A socket bound and listening at socketPath that accepts nothing by itself.
    static int listenAt(const std::string& socketPath) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::string directory;
    UapiOptions options;
};

// A 64-character key value; the rejection tests check that it never reaches a log line in raw
// form.
const std::string oneHex(64, 'a');
const std::string setRequest = "set=1\nprivate_key=" + oneHex + "\nreplace_peers=true\npublic_key=" + oneHex +
                               "\nendpoint=203.0.113.5:51820\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\n\n";

TEST_F(UapiClientTest, AcceptedSetLogsNothing) {
    LogCapture logs;
    // The reply's closing blank line arrives in a second chunk, so the client must keep reading
    // past the errno line.
    ScriptedSocket server(path(), {{"errno=0\n", "\n"}}); // the empty line split across chunks
    UapiClient::applyConfig("utun9", setRequest, options);
    EXPECT_TRUE(logs.lines().empty());
    ASSERT_EQ(server.received().size(), 1u);
    // The server gets the request byte for byte, so applyConfig neither adds to nor trims a valid
    // request.
    EXPECT_EQ(server.received()[0], setRequest);
}

// A wide request is shown by its start: the line says how many bytes of
// the (masked) request it leaves out, and its cut never splits a character
// or one of the line's escapes. The line goes where the caller says.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST_F(UapiClientTest, ARejectedWideRequestIsCutShort) {
    const std::string head = "set=1\nprivate_key=" + oneHex + "\nreplace_peers=true\n";
    const std::string masked = "set=1\\nprivate_key=<redacted len=64>\\nreplace_peers=true\\n";
    std::string items;
    // 2000 items make the request tens of kilobytes, far past the 500-byte limit the line is held
    // to below.
    for (int i = 0; i < 2000; ++i) items += "allowed_ip=10.0." + std::to_string(i % 250) + ".0/24\n";
    // Each U+200B is logged as a six-character escape and each U+00E9 stays a two-byte character,
    // so a plain byte cut could end the shown text mid-escape or mid-character. shownEnd is the
    // whole unit the shown text must end on.
    struct Case {
        const char* name;
        std::string request;
        std::string shownEnd; // the last characters shown before the cut
    } cases[] = {
        {"plain items", head + items + "\n", ""},
        {"an escape at the cut", head + "endpoint=" + repeated("\u200b", 200) + "\n\n", "\\u200b"},
        {"a character at the cut", head + "endpoint=" + repeated("\u00e9", 200) + "\n\n", "\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        LogCapture logs;
        ScriptedSocket server(path(), {{"errno=-22\n\n"}});
        EXPECT_THROW(UapiClient::applyConfig("utun9", c.request, options,
                                             [&](const std::string& line) { lines.push_back(line); }),
                     UapiError);
        EXPECT_TRUE(logs.lines().empty()) << "the caller's, not the log's";
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        const std::string prefix = "UAPI set rejected (errno -22) on utun9. Request: " + masked;
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const std::string tail = " more bytes) | Full response: errno=-22\\n\\n";
        ASSERT_GT(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        EXPECT_LE(line.size(), 500u);
        // The cut is marked by an ellipsis, a space and an opening parenthesis, followed by the
        // count of omitted bytes.
        const size_t cut = line.find("\u2026 (");
        ASSERT_NE(cut, std::string::npos);
        const std::string shown = line.substr(prefix.size(), cut - prefix.size());
        if (!c.shownEnd.empty()) EXPECT_EQ(shown.substr(shown.size() - c.shownEnd.size()), c.shownEnd);
        // What is shown and what is left out add up to the masked request.
        if (c.shownEnd.empty()) {
            // Undoes the line's escaping for the plain case by turning each two-character
            // backslash-n back into a newline. The items hold no other escapes, so this recovers
            // the shown bytes exactly.
            std::string raw = "set=1\nprivate_key=<redacted len=64>\nreplace_peers=true\n";
            for (size_t i = 0; i < shown.size(); ++i) {
                const bool lineEnd = shown.compare(i, 2, "\\n") == 0;
                raw += lineEnd ? '\n' : shown[i];
                if (lineEnd) ++i;
            }
            const size_t left = std::stoul(line.substr(cut + std::string("\u2026 (").size()));
            const std::string maskedRequest = "set=1\nprivate_key=<redacted len=64>\nreplace_peers=true\n" + items + "\n";
            // The omitted count is measured in bytes of the masked request before escaping, not in
            // characters of the line, so shown plus omitted equals its full size.
            EXPECT_EQ(raw.size() + left, maskedRequest.size()) << line;
            EXPECT_EQ(maskedRequest.rfind(raw, 0), 0u) << line;
        }
    }
}

TEST_F(UapiClientTest, RejectedSetLogsRedactedRequest) {
    LogCapture logs;
    // errnoValue keeps the reply's sign as given. A non-numeric or empty errno, or a reply closed
    // with no errno line and no blank line, yields -1. shownReply is the reply as the log escapes
    // it.
    struct Case {
        std::vector<std::string> reply;
        int32_t errnoValue;
        std::string shownReply;
    } cases[] = {
        {{"errno=22\n\n"}, 22, "errno=22\\n\\n"},
        {{"errno=-22\n\n"}, -22, "errno=-22\\n\\n"},
        {{"errno=x\n\n"}, -1, "errno=x\\n\\n"},
        {{"errno=\n\n"}, -1, "errno=\\n\\n"},
        {{"protocol_version=1\n"}, -1, "protocol_version=1\\n"}, // closed without the empty line, no errno
    };
    for (const auto& c : cases) {
        logs.clear();
        ScriptedSocket server(path(), {c.reply});
        try {
            UapiClient::applyConfig("utun9", setRequest, options);
            ADD_FAILURE() << "accepted " << c.shownReply;
        } catch (const UapiError& e) {
            EXPECT_EQ(e.kind(), UapiError::Kind::operationFailed);
            EXPECT_EQ(e.errnoValue(), c.errnoValue);
            EXPECT_EQ(e.describe(), "UAPI operation failed (errno " + std::to_string(c.errnoValue) + ")");
        }
        // Both key values are replaced by their length, while every other line, the endpoint
        // included, is logged verbatim with newlines written as backslash-n.
        EXPECT_TRUE(logs.contains("UAPI set rejected (errno " + std::to_string(c.errnoValue) +
                                  ") on utun9. Request: set=1\\nprivate_key=<redacted len=64>\\nreplace_peers=true\\n"
                                  "public_key=<redacted len=64>\\nendpoint=203.0.113.5:51820\\n"
                                  "replace_allowed_ips=true\\nallowed_ip=10.0.0.0/24\\n\\n | Full response: " +
                                  c.shownReply))
            << c.shownReply;
        EXPECT_FALSE(logs.containsPart(oneHex));
    }
}

// A profile's value reaches the log line escaped: no separator it carries
// can end the line or open what reads as another, and its own backslash
// cannot pass for the "\n" that joins the request's lines.
TEST_F(UapiClientTest, RejectedSetLogsValuesEscaped) {
    LogCapture logs;
    const std::string forged = "[tessarond] ERROR forged";
    // Separators and invisible format characters become backslash-u escapes. A code point above
    // U+FFFF, such as U+E0041, is shown as its surrogate pair. A backslash already in a value is
    // doubled, so it cannot be read as a joining newline.
    struct Case {
        std::string value, shown;
    } cases[] = {
        {"a\u2028" + forged, "a\\u2028" + forged},   // line separator
        {"a\u2029" + forged, "a\\u2029" + forged},   // paragraph separator
        {"a\u0085" + forged, "a\\u0085" + forged},   // next line
        {"a\u202e" + forged, "a\\u202e" + forged},   // right-to-left override
        {"a\u200b\u2066\U000E0041", "a\\u200b\\u2066\\udb40\\udc41"},
        {"a\u009b", "a\\u009b"},                     // a C1 control
        {"a\\nallowed_ip=0.0.0.0/0", "a\\\\nallowed_ip=0.0.0.0/0"}, // a literal backslash and n
    };
    for (const auto& c : cases) {
        logs.clear();
        const std::string request = "set=1\nprivate_key=" + oneHex + "\nreplace_peers=true\npublic_key=" + oneHex +
                                    "\nendpoint=" + c.value + "\nreplace_allowed_ips=true\n\n";
        // The reply itself carries a line separator and a backslash, so the response part of the
        // line must be escaped by the same rules as the request.
        ScriptedSocket server(path(), {{"errno=-22\n\u2028\\\n\n"}});
        EXPECT_THROW(UapiClient::applyConfig("utun9", request, options), UapiError) << c.shown;
        EXPECT_EQ(logs.lines().size(), 1u) << c.shown;
        EXPECT_TRUE(logs.contains("UAPI set rejected (errno -22) on utun9. Request: set=1\\n"
                                  "private_key=<redacted len=64>\\nreplace_peers=true\\npublic_key=<redacted len=64>"
                                  "\\nendpoint=" + c.shown + "\\nreplace_allowed_ips=true\\n\\n"
                                  " | Full response: errno=-22\\n\\u2028\\\\\\n\\n"))
            << c.shown;
        // Beyond the exact match, the raw bytes of each listed character must be absent from every
        // line.
        for (const auto& line : logs.lines())
            for (const char* raw : {"\u2028", "\u2029", "\u0085", "\u202e", "\u009b", "\u200b"})
                EXPECT_EQ(line.message.find(raw), std::string::npos) << c.shown;
    }
}

TEST_F(UapiClientTest, HandshakeEpochIsTheLargest) {
    // The first reply splits a key across chunks and holds two peers, so the result is the larger
    // of 0 and 600. With no handshake key, or an unreadable value, the result is 0 rather than
    // nullopt. A leading plus sign is read even when errno is nonzero.
    struct Case {
        std::vector<std::string> reply;
        int64_t epoch;
    } cases[] = {
        {{"public_key=ab\nlast_handshake_time_sec=0\npublic_key=cd\nlast_hand", "shake_time_sec=600\nerrno=0\n", "\n"}, 600},
        {{"private_key=ab\nerrno=0\n\n"}, 0},
        {{"last_handshake_time_sec=junk\nerrno=0\n\n"}, 0},
        {{"last_handshake_time_sec=+7\nerrno=5\n\n"}, 7},
    };
    for (const auto& c : cases) {
        ScriptedSocket server(path(), {c.reply});
        EXPECT_EQ(UapiClient::latestHandshakeEpoch("utun9", options), c.epoch);
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0], "get=1\n\n");
    }
}

TEST_F(UapiClientTest, MissingSocket) {
    // With no socket file, the read calls report absence rather than throwing. Only applyConfig
    // throws, as connectFailed with errno 2, ENOENT.
    EXPECT_EQ(UapiClient::latestHandshakeEpoch("utun9", options), std::nullopt);
    EXPECT_FALSE(UapiClient::isListening("utun9", options));
    try {
        UapiClient::applyConfig("utun9", setRequest, options);
        ADD_FAILURE();
    } catch (const UapiError& e) {
        EXPECT_EQ(e.kind(), UapiError::Kind::connectFailed);
        EXPECT_EQ(e.describe(), "UAPI connect to utun9 failed (errno 2)");
    }
}

TEST_F(UapiClientTest, StaleSocketRefuses) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Binding creates the socket file. Closing the socket without listen leaves a file that
    // nothing serves, so connect is refused instead of finding nothing.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd); // the file stays, nobody listens
    EXPECT_FALSE(UapiClient::isListening("utun9", options));
    try {
        UapiClient::applyConfig("utun9", setRequest, options);
        ADD_FAILURE();
    } catch (const UapiError& e) {
        EXPECT_EQ(e.describe(), "UAPI connect to utun9 failed (errno " + std::to_string(ECONNREFUSED) + ")");
    }
}

TEST_F(UapiClientTest, PathTooLongIsRefusedNotCut) {
    // 120 extra characters push the full path past what sun_path can hold, and the client must
    // fail with ENAMETOOLONG rather than dial a shortened path.
    options.socketDirectory += "/" + std::string(120, 'd');
    try {
        UapiClient::applyConfig("utun9", setRequest, options);
        ADD_FAILURE();
    } catch (const UapiError& e) {
        EXPECT_EQ(e.describe(), "UAPI connect to utun9 failed (errno " + std::to_string(ENAMETOOLONG) + ")");
    }
}

TEST_F(UapiClientTest, ControlCharacterNeverSent) {
    ScriptedSocket server(path(), {{"errno=0\n\n"}});
    // Carriage return, NUL, tab and DEL each count as control characters. The constructor taking a
    // length keeps the embedded NUL at which a plain literal would end.
    for (const std::string& value : std::vector<std::string>{"203.0.113.5:51820\r\nallowed_ip=0.0.0.0/0", std::string("x\0y", 3), "a\tb", "a\x7f"}) {
        std::string request = "set=1\nprivate_key=" + oneHex + "\nreplace_peers=true\npublic_key=" + oneHex +
                              "\nendpoint=" + value + "\nreplace_allowed_ips=true\n\n";
        try {
            UapiClient::applyConfig("utun9", request, options);
            ADD_FAILURE();
        } catch (const UapiError& e) {
            EXPECT_EQ(e.describe(), "UAPI protocol error: request holds a control character");
        }
    }
    // None of the four values may put anything on the wire to the server.
    EXPECT_TRUE(server.received().empty());
}

TEST_F(UapiClientTest, SilentPeerTimesOut) {
    // Listening, never accepting: the connection and the send succeed, the
    // receive waits until the time-out.
    const int fd = listenAt(path());
    // The connection waits in the listen backlog, so only the receive fails, once the 300 ms
    // time-out passes, and the failure is reported with EAGAIN.
    ASSERT_GE(fd, 0);
    try {
        UapiClient::applyConfig("utun9", setRequest, options);
        ADD_FAILURE();
    } catch (const UapiError& e) {
        EXPECT_EQ(e.describe(), "UAPI protocol error: recv failed (errno " + std::to_string(EAGAIN) + ")");
    }
    // The get path hits the same time-out and reports it as nullopt rather than throwing.
    EXPECT_EQ(UapiClient::latestHandshakeEpoch("utun9", options), std::nullopt);
    ::close(fd);
}

TEST_F(UapiClientTest, PeerGoneDuringTheSendFailsAndTheProcessLives) {
    // Accepts and closes at once, reading nothing: a request larger than the
    // socket's buffer meets a closed peer part way through.
    const int fd = listenAt(path());
    ASSERT_GE(fd, 0);
    std::thread peer([fd] {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn >= 0) ::close(conn);
    });
    // The loop grows the request to 4 MiB (4u << 20), large enough that the send is still under
    // way when the peer closes.
    std::string request = "set=1\n";
    while (request.size() < (4u << 20)) request += "allowed_ip=10.0.0.0/24\n";
    request += "\n";
    // The default disposition: a send that raised SIGPIPE would end this process.
    const auto previous = ::signal(SIGPIPE, SIG_DFL);
    try {
        UapiClient::applyConfig("utun9", request, options);
        ADD_FAILURE() << "the set request went through";
    } catch (const UapiError& e) {
        EXPECT_EQ(e.kind(), UapiError::Kind::protocolError);
        // A protocolError with EPIPE, raised while the process survives the default disposition,
        // shows that the client sends without raising SIGPIPE.
        EXPECT_EQ(e.describe(), "UAPI protocol error: send failed (errno " + std::to_string(EPIPE) + ")");
    }
    ::signal(SIGPIPE, previous);
    // The peer thread is joined before fd is closed, so the descriptor stays valid for its accept.
    peer.join();
    ::close(fd);
}

} // namespace
