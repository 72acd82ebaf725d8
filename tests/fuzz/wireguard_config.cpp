// Profile text through the parser, the UAPI set text and the network
// configuration's command lines.
#include "platform/CommandRunner.h"
#include "platform/macos/MacNetworkConfigurator.h"
#include "tunnel/NetworkConfiguration.h"
#include "tunnel/WireGuardConfig.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Lets configureNetwork build its command lines without running anything: every call succeeds, and
// captured output always names a gateway.
struct DiscardingRunner : tessaron::platform::CommandRunner {
    int run(const std::string&, const std::vector<std::string>&) override { return 0; }
    std::string runCapturing(const std::string&, const std::vector<std::string>&) override { return "gateway: 10.0.0.1\n"; }
    std::string runWithStdin(const std::string&, const std::string&) override { return {}; }
    tessaron::platform::FedOutcome runFed(const std::string&, const std::vector<std::string>&,
                                          const std::string&) override {
        return {true, 0, ""};
    }
};

// Newline is allowed because it separates the request's own lines; any other byte below 0x20, or
// DEL, counts.
bool holdsControlCharacter(const std::string& s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

// A line matches by key prefix only (rfind at position 0), so any value after the key passes.
bool knownLine(const std::string& line) {
    for (const char* key : {"set=1", "private_key=", "listen_port=", "replace_peers=true", "public_key=",
                            "preshared_key=", "endpoint=", "persistent_keepalive_interval=",
                            "replace_allowed_ips=true", "allowed_ip="})
        if (line.rfind(key, 0) == 0) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tessaron::WireGuardConfig cfg;
    try {
        // A rejected profile ends this input; only parsed configurations go on.
        cfg = tessaron::WireGuardConfig::parse(text);
    } catch (const tessaron::WireGuardConfig::ParseError&) {
        return 0;
    }
    std::vector<std::optional<std::string>> resolved;
    try {
        const std::string request =
            cfg.uapiSetRequest([](const std::string&) { return std::optional<std::string>("192.0.2.1"); }, &resolved);
        // The request must end in an empty line, its last two bytes being "\n\n".
        if (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\n") != 0) std::abort();
        // Without a control character no value can add a line of its own.
        if (!holdsControlCharacter(request)) {
            size_t start = 0;
            // The loop stops before the final two bytes, so the closing empty line is not checked;
            // each find succeeds because the request ends in "\n\n".
            while (start < request.size() - 2) {
                size_t end = request.find('\n', start);
                if (!knownLine(request.substr(start, end - start))) std::abort();
                start = end + 1;
            }
        }
    } catch (const tessaron::WireGuardConfig::ParseError&) {
        // If building the request fails, whatever was resolved before the failure is dropped.
        resolved.clear();
    }
    DiscardingRunner runner;
    tessaron::platform::MacNetworkConfigurator mac(runner);
    // Network configuration runs for every parsed profile, including those whose request failed.
    tessaron::configureNetwork(mac, "utun5", cfg, resolved);
    return 0;
}
