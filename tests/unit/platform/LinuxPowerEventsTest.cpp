// Wake reports from logind's signal on a private message bus that the test
// starts, and from the clocks when no logind answers there.
#include "platform/linux/LinuxPowerEvents.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "Eventually.h"
#include "platform/ProcessRunner.h"
#include "unit/tunnel/StoreTestSupport.h"

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A message bus of the test's own, on a socket in a temporary directory.
class PrivateBus {
public:
    PrivateBus() : dir_("bus") {
        const std::string socket = dir_.path() + "/bus";
        address_ = "unix:path=" + socket;
        pid_ = spawnProcess("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address_});
        // The socket file is there from the bind on; the bus serves only
        // once it listens.
        if (pid_ > 0) eventually([&] { return accepts(socket); });
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && std::filesystem::exists(dir_.path() + "/bus"); }
    const std::string& address() const { return address_; }

private:
    static bool accepts(const std::string& socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    test::TempDirectory dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// One client connection to the private bus.
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        if (::sd_bus_new(&bus_) < 0) return;
        if (::sd_bus_set_address(bus_, address.c_str()) < 0 || ::sd_bus_set_bus_client(bus_, 1) < 0 ||
            ::sd_bus_start(bus_) < 0)
            bus_ = ::sd_bus_unref(bus_);
    }
    ~BusClient() { ::sd_bus_flush_close_unref(bus_); }
    bool connected() const { return bus_ != nullptr; }

    bool own(const char* name) { return ::sd_bus_request_name(bus_, name, 0) >= 0; }
    // Sends logind's signal and waits until the bus has taken it in: a call
    // to the bus after it is answered only once the signal has been routed.
    void prepareForSleep(bool goingToSleep) {
        ASSERT_GE(::sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "b", goingToSleep ? 1 : 0),
                  0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        ASSERT_GE(::sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetId", &error, nullptr, ""),
                  0);
        ::sd_bus_error_free(&error);
    }

private:
    sd_bus* bus_ = nullptr;
};

class LinuxPowerEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_TRUE(bus.running());
    }
    PrivateBus bus;
    std::atomic<int> wakes{0};
};

TEST_F(LinuxPowerEventsTest, WakesOnlyWhenLogindSaysSleepIsOver) {
    BusClient logind(bus.address());
    ASSERT_TRUE(logind.connected());
    ASSERT_TRUE(logind.own("org.freedesktop.login1"));

    LinuxPowerEventsOptions options;
    options.busAddress = bus.address();
    LinuxPowerEvents events(options);
    ASSERT_TRUE(events.start([&] { ++wakes; }));
    EXPECT_TRUE(events.usesLogind());

    // The same signal from any other process is not logind's.
    BusClient impostor(bus.address());
    ASSERT_TRUE(impostor.connected());
    impostor.prepareForSleep(false);

    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(eventually([&] { return wakes.load() >= 1; }));
    EXPECT_EQ(wakes.load(), 1);

    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(eventually([&] { return wakes.load() >= 2; }));
    EXPECT_EQ(wakes.load(), 2);

    events.stop();
    events.stop();
    logind.prepareForSleep(false);
    EXPECT_EQ(wakes.load(), 2);
}

TEST_F(LinuxPowerEventsTest, WithoutLogindTheClocksTell) {
    struct Case {
        const char* name;
        std::string address;
    } cases[] = {
        {"bus without logind", bus.address()},
        {"no bus at all", "unix:path=/nonexistent/tessaron-test-bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int64_t> boottime{9'000'000'000};
        int64_t monotonic = 1'000'000'000;
        LinuxPowerEventsOptions options;
        options.busAddress = c.address;
        options.clocks = {[&] { return boottime.load(); }, [&] { return monotonic; }};
        options.clockCheckEvery = 10ms;
        LinuxPowerEvents events(options);
        wakes = 0;
        ASSERT_TRUE(events.start([&] { ++wakes; }));
        EXPECT_FALSE(events.usesLogind());
        boottime += 3'600'000'000'000;
        EXPECT_TRUE(eventually([&] { return wakes.load() == 1; }));
        events.stop();
        EXPECT_EQ(wakes.load(), 1);
    }
}

} // namespace
} // namespace tessaron::platform
