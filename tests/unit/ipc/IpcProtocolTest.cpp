/*
 * Checks IpcProtocol's framing over socket pairs: a 4-byte int32 length, sent in the machine's own
 * byte order, then that many payload bytes. The length is accepted from 1 up to ipcMaxMessageBytes
 * (1048576, since 1048577 is refused). A bad header, a peer closing early, a broken pipe and a
 * receive timeout each become an IpcProtocolError, and the tests compare its describe() text. The
 * last test forks a child that serves one PipeCommand on a Unix socket path, joining framing and
 * message encoding end to end.
 */
#include "ipc/IpcMessages.h"
#include "ipc/IpcProtocol.h"
#include "unit/ipc/SocketPair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

using namespace tessaron;

namespace {

using tessaron::testing::SocketPair;

// Asserts that the whole buffer went out in a single send; MSG_NOSIGNAL stops a closed peer from
// raising SIGPIPE.
void sendRaw(int fd, const void* data, size_t n) {
    ASSERT_EQ(::send(fd, data, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

void sendHeader(int fd, int32_t length) { sendRaw(fd, &length, sizeof length); }

// "" when a message was read; otherwise the error's describe() text.
std::string readError(int fd) {
    try {
        IpcProtocol::readMessage(fd);
    } catch (const IpcProtocolError& e) {
        return e.describe();
    }
    return "";
}

// Zero, negative lengths and anything above 1048576 are refused as soon as the 4 header bytes are
// read.
TEST(IpcProtocol, HeaderLengthTable) {
    struct Case {
        int32_t length;
        const char* error;
    } cases[] = {
        {0, "invalidLength(0)"},
        {-1, "invalidLength(-1)"},
        {INT32_MIN, "invalidLength(-2147483648)"},
        {ipcMaxMessageBytes + 1, "invalidLength(1048577)"},
        {2 * 1024 * 1024, "invalidLength(2097152)"},
    };
    for (const auto& c : cases) {
        SocketPair p;
        sendHeader(p.b, c.length);
        // A payload follows that the reader must leave unread.
        const char trailing[] = "payload";
        sendRaw(p.b, trailing, sizeof trailing);
        EXPECT_EQ(readError(p.a), c.error) << c.length;
        char buf[sizeof trailing];
        // All 8 bytes of "payload", its terminator included, must still be waiting, proving that
        // the reader took only the header.
        EXPECT_EQ(::recv(p.a, buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(sizeof trailing)) << c.length;
    }
}

// The header is read as a signed 32-bit value, so four 0xFF bytes are -1 and not 4294967295.
TEST(IpcProtocol, FourFFBytesAreMinusOne) {
    SocketPair p;
    const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    sendRaw(p.b, ff, 4);
    EXPECT_EQ(readError(p.a), "invalidLength(-1)");
}

// Far more than the socket holds at once, so the writer goes on from where
// each partial send stopped; a byte that is not where it belongs shows.
TEST(IpcProtocol, LargestAcceptedMessage) {
    SocketPair p;
    std::string payload(ipcMaxMessageBytes, '\0');
    // Each letter depends on its position and on which 4093-byte block it falls in, so a chunk
    // that is dropped, repeated or shifted changes the text.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    // The writer needs its own thread: 1 MiB exceeds what the socket buffers, so its send blocks
    // until the reader drains it.
    std::thread writer([&] { IpcProtocol::writeMessage(p.b, payload); });
    EXPECT_EQ(IpcProtocol::readMessage(p.a), payload);
    writer.join();
}

// writeMessage sends 2 MiB without checking the length, and the reader refuses the header at
// 2097152.
TEST(IpcProtocol, WriterDoesNotRefuseOversizeButReaderDoes) {
    SocketPair p;
    std::string payload(2 * 1024 * 1024, 'y');
    std::thread writer([&] {
        try {
            IpcProtocol::writeMessage(p.b, payload);
        } catch (const IpcProtocolError&) {
            // The reader closes after refusing the header.
        }
    });
    EXPECT_EQ(readError(p.a), "invalidLength(2097152)");
    ::shutdown(p.a, SHUT_RDWR);
    // The join returns only after the shutdown above makes the writer's blocked send fail with an
    // error that it swallows.
    writer.join();
}

// The peer closes after 2 of 4 header bytes, after 3 of 10 payload bytes, and before any byte;
// each case is connectionClosed, never a short message.
TEST(IpcProtocol, PeerClosingEarly) {
    {
        SocketPair p;
        sendRaw(p.b, "\x05\x00", 2);
        p.closeB();
        EXPECT_EQ(readError(p.a), "connectionClosed");
    }
    {
        SocketPair p;
        sendHeader(p.b, 10);
        sendRaw(p.b, "abc", 3);
        p.closeB();
        EXPECT_EQ(readError(p.a), "connectionClosed");
    }
    {
        SocketPair p;
        p.closeB();
        EXPECT_EQ(readError(p.a), "connectionClosed");
    }
}

// The header is split 2 + 2 with a pause between, and the payload arrives in 30000-byte pieces
// (six full, the last 20000), so the reader must loop over partial receives for both parts.
TEST(IpcProtocol, PayloadArrivingInChunks) {
    SocketPair p;
    std::string payload(200000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
        int32_t length = static_cast<int32_t>(payload.size());
        sendRaw(p.b, &length, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sendRaw(p.b, reinterpret_cast<char*>(&length) + 2, 2);
        for (size_t off = 0; off < payload.size(); off += 30000) {
            sendRaw(p.b, payload.data() + off, std::min<size_t>(30000, payload.size() - off));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(IpcProtocol::readMessage(p.a), payload);
    writer.join();
}

TEST(IpcProtocol, WritingToAGonePeerFailsWithoutKillingTheProcess) {
    // SIGPIPE keeps its default action here: the send itself must not raise it.
    auto previous = ::signal(SIGPIPE, SIG_DFL);
    SocketPair p;
    p.closeB();
    try {
        IpcProtocol::writeMessage(p.a, "hello");
        ADD_FAILURE() << "write succeeded";
    } catch (const IpcProtocolError& e) {
        // A broken pipe surfaces as ioError carrying EPIPE in its text.
        EXPECT_EQ(e.kind(), IpcProtocolError::Kind::ioError);
        EXPECT_EQ(e.describe(), "ioError(" + std::to_string(EPIPE) + ")");
    }
    ::signal(SIGPIPE, previous);
}

// A 50 ms receive timeout with nothing sent makes recv fail with EAGAIN, which is reported as
// ioError and not as a closed connection.
TEST(IpcProtocol, ReceiveTimeoutSurfacesAsIoError) {
    SocketPair p;
    timeval tv{0, 50000};
    ASSERT_EQ(::setsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    EXPECT_EQ(readError(p.a), "ioError(" + std::to_string(EAGAIN) + ")");
}

// Two processes: a child serves one request on a real Unix socket path.
TEST(IpcProtocol, TwoProcessesExchangeOneRequestAndReply) {
    // mkdtemp replaces XXXXXX with a fresh directory name; the socket is later unlinked and the
    // directory removed.
    char dir[] = "/tmp/tessaron-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s.sock";

    // The socket is bound and listening before the fork, so the parent's connect waits in the
    // backlog until the child accepts.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child echoes the request's profile name as the only available profile and exits 0 only
    // if every step succeeded; the catch-all and _exit keep exceptions and the copied test
    // framework from running on in the child.
    if (child == 0) {
        int code = 1;
        int fd = ::accept(listener, nullptr, nullptr);
        try {
            auto request = PipeCommand::fromJson(IpcProtocol::readMessage(fd));
            TunnelStatus status;
            status.availableProfiles = {request.profileName.value_or("")};
            IpcProtocol::writeMessage(fd, PipeResponse::ok(status).toJson());
            code = 0;
        } catch (...) {
        }
        ::close(fd);
        ::_exit(code);
    }
    ::close(listener);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    PipeCommand request{CommandType::status};
    request.profileName = "office";
    IpcProtocol::writeMessage(fd, request.toJson());
    auto reply = PipeResponse::fromJson(IpcProtocol::readMessage(fd));
    ::close(fd);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 shows the child decoded the request, and the returned profile list shows the
    // name made the trip both ways.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(reply.success);
    ASSERT_TRUE(reply.dataJson);
    EXPECT_EQ(TunnelStatus::fromJson(*reply.dataJson).availableProfiles, std::vector<std::string>{"office"});
    ::unlink(path.c_str());
    ::rmdir(dir);
}

} // namespace
