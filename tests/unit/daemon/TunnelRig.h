#pragma once
// The core with a tunnel engine that starts a stand-in for wireguard-go: it
// reports an interface name, answers on its control socket and records every
// request, so the workflows run through the real engine without a tun device.
// The system side of each tunnel is only recorded.
#include <filesystem>

#include "CoreTestSupport.h"
#include "FakeWireguardGo.h"
#include "platform/AtomicFile.h"

namespace tessaron::test {

inline constexpr const char* keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* keyB = "//////////////////////////////////////////8=";

// A profile routing allowedIps through a peer on the documentation network.
inline std::string profileText(const std::string& allowedIps, const std::string& address = "10.0.0.2/32") {
    return std::string("[Interface]\nPrivateKey = ") + keyA + "\nAddress = " + address +
           "\n[Peer]\nPublicKey = " + keyB + "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = " + allowedIps + "\n";
}

// The same with a DNS server, so that its teardown asks the resolver too.
inline std::string profileWithDns(const std::string& allowedIps, const std::string& address = "10.0.0.2/32") {
    std::string text = profileText(allowedIps, address);
    text.insert(text.find("\n[Peer]"), "\nDNS = 10.0.0.53");
    return text;
}

class TunnelRig {
public:
    explicit TunnelRig(bool withServer, TunnelTimings timings = {})
        : rig(withServer, {}, true, {fake.program()}, timings) {
        requests_ = rig.dir.file("uapi-requests");
        handshake_ = rig.dir.file("handshake");
        mode("normal");
        ::setenv("FAKE_WIREGUARD_GO_SOCKET_DIR", (rig.dir.path() + "/wireguard").c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_REQUESTS", requests_.c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_HANDSHAKE", handshake_.c_str(), 1);
        rig.state.updateRegistration(true);
    }

    // How the next stand-in started behaves, and the interface it reports.
    void mode(const std::string& mode, const std::string& iface = "utun7") {
        ::setenv("FAKE_WIREGUARD_GO_MODE", mode.c_str(), 1);
        ::setenv("FAKE_WIREGUARD_GO_NAME", iface.c_str(), 1);
    }
    // The newest handshake every stand-in reports from now on.
    void handshakeAt(int64_t epoch) { platform::writeFileAtomic(handshake_, std::to_string(epoch), 0600); }
    int64_t wallEpoch() const {
        return std::chrono::duration_cast<std::chrono::seconds>(rig.clock.wallNow().time_since_epoch()).count();
    }

    // How many control-socket requests began with prefix ("set=1", "get=1").
    int requests(const std::string& prefix) const {
        const std::string all = platform::readFile(requests_).value_or("");
        int n = 0;
        for (size_t at = 0; (at = all.find(prefix + "\n", at)) != std::string::npos; ++at)
            if (at == 0 || all.compare(at - 2, 2, "\n\n") == 0) ++n;
        return n;
    }

    std::vector<std::string> markers() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& e : std::filesystem::directory_iterator(rig.dir.path() + "/run", ignored))
            if (e.path().extension() == ".json") names.push_back(e.path().filename());
        return names;
    }

    PipeResponse connect(const std::string& user, std::optional<std::string> profile = std::nullopt) {
        PipeCommand c = command(CommandType::connect);
        c.profileName = std::move(profile);
        return rig.dispatch(c, user);
    }
    PipeResponse disconnect(const std::string& user, std::optional<std::string> profile = std::nullopt) {
        PipeCommand c = command(CommandType::disconnect);
        c.profileName = std::move(profile);
        return rig.dispatch(c, user);
    }

    // Moves virtual time on, from one pending pause to the next, until
    // condition holds; false when it never does within limit of virtual time,
    // or when for 30 s nothing waits on virtual time. Time passes only while
    // the core waits for it: a probe or a transfer in flight, however slow
    // the machine, takes no virtual time, as a real one takes next to none
    // of the waits around it.
    bool advanceUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = std::chrono::minutes(2)) {
        const auto start = rig.clock.steadyNow();
        auto idleSince = std::chrono::steady_clock::now();
        while (rig.clock.steadyNow() - start <= limit) {
            if (condition()) return true;
            if (rig.waiter.advanceToNextPause(std::chrono::milliseconds(5))) {
                idleSince = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(30)) break;
        }
        return condition();
    }

    // Lets d of virtual time pass in small steps whether or not anything
    // waits, giving what must not happen meanwhile its chance to.
    void passTime(std::chrono::steady_clock::duration d) {
        for (std::chrono::steady_clock::duration moved{}; moved < d; moved += std::chrono::milliseconds(500)) {
            rig.waiter.advance(std::chrono::milliseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    FakeWireguardGo fake;
    CoreRig rig;

private:
    std::string requests_;
    std::string handshake_;
};

} // namespace tessaron::test
