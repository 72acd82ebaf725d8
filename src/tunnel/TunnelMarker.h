#pragma once
#include "platform/TunnelProcessInspector.h"
#include "tunnel/TunnelDns.h"
#include "tunnel/TunnelRoutes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tessaron {

// A running tunnel as recorded on disk, so that a restarted daemon can find
// and stop it. process identifies the wireguard-go it was started as; owner
// is the account (or service label) that brought it up, absent in markers
// of earlier versions. A provisional marker records a tunnel still coming up
// (its interface empty until wireguard-go has named it): a restart takes such
// a tunnel down. routes is what the tunnel was brought up with, and dns the
// DNS it applies, both absent in markers of earlier versions. A stopping
// marker records a tunnel whose disconnect has begun: a restart finishes it.
struct TunnelMarker {
    std::string profile;
    std::string iface;
    int32_t pid = 0;
    std::optional<std::string> endpointHost;
    std::optional<platform::ProcessIdentity> process;
    std::optional<std::string> owner;
    bool provisional = false;
    std::optional<TunnelRoutes> routes = std::nullopt;
    std::optional<TunnelDns> dns = std::nullopt;
    bool stopping = false;

    bool operator==(const TunnelMarker&) const = default;

    std::string toJson() const;

    // None unless the text is an object with a string "profile" that is a
    // name the store may hold (valid, or stored before the rule grew
    // stricter), a string "iface" that is a tunnel interface name and
    // a positive 32-bit "pid", and an "endpointHost" that is a string when
    // present and not null, and a Boolean "provisional" and "stopping" when
    // present; a provisional marker's "iface" may also be empty. Other keys
    // are ignored, and so are a "process", an "owner", "routes" or "dns" of
    // the wrong form.
    static std::optional<TunnelMarker> fromJson(const std::string& text);
};

} // namespace tessaron
