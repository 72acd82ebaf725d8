#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {

// Where the system keeps its resolver configuration, most telling first:
// systemd-resolved's list of upstream servers, then the classic file.
std::vector<std::string> systemResolverFiles();

// The first DNS server of the system's resolver configuration, as written
// there: the first "nameserver" of the first of files that names one. No
// value when none does or none can be read.
std::optional<std::string> primaryDnsServer(const std::vector<std::string>& resolverFiles);

} // namespace tessaron::platform
