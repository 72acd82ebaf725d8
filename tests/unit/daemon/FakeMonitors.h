#pragma once
// Stand-ins for the platform's path and power watchers: the test says when
// the path changed and when the machine woke.
#include <cerrno>
#include <functional>
#include <system_error>

#include "tunnel/TrustedNetwork.h"
#include "platform/PathMonitor.h"
#include "platform/PowerEvents.h"

namespace tessaron::test {

// A trusted network no machine is ever inside: the limited broadcast address
// is never an interface's own.
inline const TrustedNetwork kNoLocalNetwork{"255.255.255.255/32", std::nullopt};

class FakePathMonitor final : public platform::PathMonitor {
public:
    void start(std::function<void()> onUpdate) override { onUpdate_ = std::move(onUpdate); }
    void stop() override { onUpdate_ = nullptr; }
    // One path update, as the platform's thread would deliver it.
    void update() {
        if (onUpdate_) onUpdate_();
    }

private:
    std::function<void()> onUpdate_;
};

// The platform cannot watch the path (no routing socket to be had).
class FailingPathMonitor final : public platform::PathMonitor {
public:
    void start(std::function<void()>) override {
        throw std::system_error(EMFILE, std::generic_category(), "routing socket");
    }
    void stop() override {}
};

class FakePowerEvents final : public platform::PowerEvents {
public:
    explicit FakePowerEvents(bool registers = true) : registers_(registers) {}
    bool start(std::function<void()> onWake) override {
        if (registers_) onWake_ = std::move(onWake);
        return registers_;
    }
    void stop() override { onWake_ = nullptr; }
    void wake() {
        if (onWake_) onWake_();
    }

private:
    bool registers_;
    std::function<void()> onWake_;
};

} // namespace tessaron::test
