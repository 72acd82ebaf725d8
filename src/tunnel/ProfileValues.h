#pragma once
#include <optional>
#include <string>

namespace tessaron {

// The values of a profile that passed the allow-list, judged as wireguard-go
// and ip will take them when the tunnel comes up: keys of 32 bytes in
// Base64, Address and AllowedIPs items that are addresses or networks, DNS
// items that are addresses or domain names, an Endpoint of host and port,
// numbers in range, an MTU that keeps IPv6 on the interface when the profile
// has IPv6 addresses or allowed IPs, and no public key in two [Peer]
// sections. A key of one section written in the other is refused, as wg
// refuses it; a directive the parser passes over by design (FwMark) reaches
// neither tool. Lines are read without their comments.
//
// No value when every value is usable, else the refusal of the first one
// that is not: the misplaced key named with its section, or "Invalid value
// for <Key>: " and the value quoted, or, for a secret key, its length only;
// once every value passes, an MTU too small for IPv6 is refused with that
// reason, then a repeated peer by its sections' positions.
std::optional<std::string> invalidProfileValue(const std::string& text);

} // namespace tessaron
