#pragma once
// Wake reports on Linux: logind's PrepareForSleep signal on the system bus
// when logind runs there; otherwise, or once the bus connection is lost, a
// periodic look at how far CLOCK_BOOTTIME has run ahead of CLOCK_MONOTONIC.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/PowerEvents.h"
#include "platform/linux/BoottimeJumpDetector.h"

struct sd_bus;
struct sd_bus_slot;

namespace tessaron::platform {

struct LinuxPowerEventsOptions {
    // The bus logind is looked for on; empty: the system bus.
    std::string busAddress;
    BoottimeJumpDetector::Clocks clocks = BoottimeJumpDetector::systemClocks();
    // How often the clocks are compared when logind cannot tell.
    std::chrono::milliseconds clockCheckEvery{std::chrono::seconds(2)};
};

class LinuxPowerEvents final : public PowerEvents {
public:
    explicit LinuxPowerEvents(LinuxPowerEventsOptions options = {});
    ~LinuxPowerEvents() override;
    LinuxPowerEvents(const LinuxPowerEvents&) = delete;
    LinuxPowerEvents& operator=(const LinuxPowerEvents&) = delete;

    bool start(std::function<void()> onWake) override;
    void stop() override;

    // Whether the wake reports come from logind (rather than the clocks).
    bool usesLogind() const { return bus_ != nullptr; }

private:
    // Connects and subscribes; false when the bus or logind is not there.
    bool subscribe();
    void run();
    // Serves the bus until stop() (true) or until the connection fails.
    bool serveBus();
    void watchClocks();

    const LinuxPowerEventsOptions options_;
    std::function<void()> onWake_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    std::optional<BoottimeJumpDetector> clocks_;
    int wake_ = -1; // written by stop()
    std::thread thread_;
};

} // namespace tessaron::platform
