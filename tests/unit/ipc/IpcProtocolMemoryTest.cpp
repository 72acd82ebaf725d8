// What reading a frame allocates and how long it may take: a header alone
// never reserves the payload it announces, and a deadline bounds the whole
// message however slowly its bytes arrive.
#include "ipc/IpcProtocol.h"
#include "unit/ipc/SocketPair.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// The largest single allocation made by this thread while recording.
thread_local bool recording = false;
thread_local size_t largest = 0;

} // namespace

void* operator new(size_t size) {
    if (recording && size > largest) largest = size;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace tessaron;
using namespace std::chrono_literals;

namespace {

using tessaron::testing::SocketPair;

void sendHeader(int fd, int32_t length) { ASSERT_EQ(::send(fd, &length, sizeof length, MSG_NOSIGNAL), 4); }

TEST(IpcProtocolMemory, TheBufferGrowsWithWhatArrivedNotWithTheHeader) {
    struct Case {
        size_t sent;
        size_t atMost; // the largest allocation allowed for it
    } cases[] = {{0, 8192}, {100, 8192}, {200000, 2 * 200000 + 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        SocketPair s;
        sendHeader(s.b, ipcMaxMessageBytes);
        std::thread writer([&] {
            const std::string bytes(c.sent, 'x');
            ::send(s.b, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(s.b, SHUT_WR);
        });
        std::string error;
        largest = 0;
        recording = true;
        try {
            IpcProtocol::readMessage(s.a);
        } catch (const IpcProtocolError& e) {
            recording = false;
            error = e.describe();
        }
        recording = false;
        writer.join();
        EXPECT_EQ(error, "connectionClosed");
        EXPECT_LE(largest, c.atMost);
    }
}

TEST(IpcProtocolMemory, AWholeMessageStillArrivesInOnePiece) {
    SocketPair s;
    const std::string payload(ipcMaxMessageBytes, 'p');
    std::thread writer([&] { IpcProtocol::writeMessage(s.b, payload); });
    EXPECT_EQ(IpcProtocol::readMessage(s.a, std::chrono::steady_clock::now() + 60s), payload);
    writer.join();
}

// A byte now and then keeps every single receive alive; the deadline still
// ends the message.
TEST(IpcProtocolMemory, ADeadlineBoundsTheWholeMessage) {
    SocketPair s;
    sendHeader(s.b, 1000);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        for (int i = 0; i < 1000 && !stop; ++i) {
            ::send(s.b, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::string error;
    try {
        IpcProtocol::readMessage(s.a, std::chrono::steady_clock::now() + 300ms);
    } catch (const IpcProtocolError& e) {
        error = e.describe();
    }
    const bool stillTrickling = !stop.exchange(true);
    trickler.join();
    EXPECT_EQ(error, "ioError(" + std::to_string(EAGAIN) + ")");
    EXPECT_TRUE(stillTrickling) << "the message ended before its bytes ran out";

    // A deadline already past fails at once, before anything is read.
    SocketPair t;
    sendHeader(t.b, 4);
    ::send(t.b, "abcd", 4, MSG_NOSIGNAL);
    try {
        IpcProtocol::readMessage(t.a, std::chrono::steady_clock::now() - 1s);
        ADD_FAILURE() << "read past its deadline";
    } catch (const IpcProtocolError& e) {
        EXPECT_EQ(e.describe(), "ioError(" + std::to_string(EAGAIN) + ")");
    }
}

} // namespace
