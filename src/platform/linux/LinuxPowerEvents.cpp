/*
 * Watches for the machine waking from sleep and calls a callback on a thread of its own. start()
 * first subscribes to logind's PrepareForSleep signal on the system bus or a given address, and
 * falls back to comparing clocks if that fails. The thread serves the bus until stop() writes to
 * an eventfd. If the bus fails, the thread switches to checking the clocks at a fixed interval.
 * stop() joins the thread before it releases the match, the bus and the eventfd, and may run again
 * from the destructor.
 */
#include "platform/linux/LinuxPowerEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/ThreadName.h"

namespace tessaron::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

sd_bus* openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    // An empty address means the system bus. Otherwise a client connection is made to that address
    // and is released if any setup step fails.
    if (address.empty()) return ::sd_bus_open_system(&bus) >= 0 ? bus : nullptr;
    if (::sd_bus_new(&bus) < 0) return nullptr;
    if (::sd_bus_set_address(bus, address.c_str()) < 0 || ::sd_bus_set_bus_client(bus, 1) < 0 ||
        ::sd_bus_start(bus) < 0) {
        ::sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

bool logindOwnsItsName(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    // Asks the bus daemon whether logind now holds its name; an error or a false answer counts as
    // not owned.
    int r = ::sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", &error, &reply, "s", kLogind);
    if (r >= 0) r = ::sd_bus_message_read(reply, "b", &owned);
    ::sd_bus_error_free(&error);
    ::sd_bus_message_unref(reply);
    return r >= 0 && owned != 0;
}

// Milliseconds until the absolute CLOCK_MONOTONIC time in microseconds that
// sd-bus wants to be called back at; -1 for never.
int pollTimeout(uint64_t untilUsec) {
    if (untilUsec == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    if (untilUsec <= nowUsec) return 0;
    // Rounded up so that poll never wakes before the deadline: 1,500 µs left gives 2 ms.
    const uint64_t ms = (untilUsec - nowUsec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Before sleep there is nothing to do: no inhibitor is held, so sleep is
// never held up.
int onPrepareForSleep(sd_bus_message* message, void* onWake, sd_bus_error*) {
    int goingToSleep = 0;
    if (::sd_bus_message_read(message, "b", &goingToSleep) < 0) return 0;
    // The signal's boolean is true before sleep and false after resume; only the false one calls
    // onWake.
    if (!goingToSleep) (*static_cast<const std::function<void()>*>(onWake))();
    return 0;
}

} // namespace

LinuxPowerEvents::LinuxPowerEvents(LinuxPowerEventsOptions options) : options_(std::move(options)) {}

LinuxPowerEvents::~LinuxPowerEvents() { stop(); }

bool LinuxPowerEvents::start(std::function<void()> onWake) {
    // A second start while the thread runs does nothing and keeps the first callback.
    if (thread_.joinable()) return true;
    onWake_ = std::move(onWake);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    // Subscribed, or the clocks read, before start() returns, so no wake
    // after it is missed.
    if (!subscribe()) clocks_.emplace(options_.clocks);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ::close(wake_);
        wake_ = -1;
        return false;
    }
    return true;
}

void LinuxPowerEvents::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Any nonzero count on the eventfd ends the thread's poll; the write is retried when a
        // signal interrupts it.
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    match_ = ::sd_bus_slot_unref(match_);
    bus_ = ::sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
}

bool LinuxPowerEvents::subscribe() {
    bus_ = openBus(options_.busAddress);
    if (!bus_) return false;
    // Only logind's own signal counts: the match names it as the sender, so
    // the bus passes on no other process's.
    if (!logindOwnsItsName(bus_) ||
        ::sd_bus_match_signal(bus_, &match_, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", onPrepareForSleep, &onWake_) < 0) {
        // With the bus dropped here, start() reads the clocks and run() goes straight to watching
        // them.
        bus_ = ::sd_bus_flush_close_unref(bus_);
        return false;
    }
    return true;
}

void LinuxPowerEvents::run() {
    setCurrentThreadName("tessarond.power");
    if (bus_) {
        // serveBus gives true only when stop() has signalled, so the thread ends.
        if (serveBus()) return;
        // What logind has told so far is not to be told again.
        clocks_.emplace(options_.clocks);
    }
    watchClocks();
}

bool LinuxPowerEvents::serveBus() {
    for (;;) {
        const int processed = ::sd_bus_process(bus_, nullptr);
        if (processed < 0) return false;
        // More messages may be queued, so processing continues before any wait.
        if (processed > 0) continue;
        const int events = ::sd_bus_get_events(bus_);
        uint64_t until = UINT64_MAX;
        if (events < 0 || ::sd_bus_get_timeout(bus_, &until) < 0) return false;
        pollfd fds[2] = {{::sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, pollTimeout(until)) < 0 && errno != EINTR) return false;
        // A write to the eventfd ends the loop even when bus events arrived at the same time.
        if (fds[1].revents != 0) return true;
    }
}

void LinuxPowerEvents::watchClocks() {
    // The interval is also the poll timeout, so the clocks are checked once per interval without a
    // wake-up.
    const int every = static_cast<int>(options_.clockCheckEvery.count());
    for (;;) {
        pollfd fd{wake_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, every);
        if (ready < 0 && errno != EINTR) return;
        // Readiness can come only from the eventfd, which stop() writes.
        if (ready > 0) return;
        if (clocks_->suspendedSinceLastCheck()) onWake_();
    }
}

} // namespace tessaron::platform
