#pragma once
#include <optional>
#include <string>

namespace tessaron {

// The values of a profile that passed the allow-list, judged as wireguard-go
// and ip will take them when the tunnel comes up: keys of 32 bytes in
// Base64, Address and AllowedIPs items that are addresses or networks, DNS
// items that are addresses or domain names, an Endpoint of host and port,
// numbers in range, and no public key in two [Peer] sections. Only what the
// parser hands on is judged; a directive it passes over (FwMark, a key in the
// other section) reaches neither tool.
//
// No value when every value is usable, else the refusal of the first one
// that is not: "Invalid value for <Key>: " and the value quoted, or, for a
// secret key, its length only; once every value passes, a repeated peer is
// refused by its sections' positions.
std::optional<std::string> invalidProfileValue(const std::string& text);

} // namespace tessaron
