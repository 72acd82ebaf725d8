#pragma once
#include "platform/CommandRunner.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::platform {

// The primary DNS server: the first of the "ServerAddresses" of the global
// DNS state in the dynamic store, read through scutil.
class MacPrimaryDns {
public:
    static constexpr std::string_view stateKey = "State:/Network/Global/DNS";

    explicit MacPrimaryDns(CommandRunner& runner);

    std::optional<std::string> primaryDnsServer();

    // The first element of the top-level "ServerAddresses" array in scutil's
    // printout of a dictionary; no value when the printout is no dictionary,
    // the key is missing, its value is no array of texts, or it is empty.
    static std::optional<std::string> firstServerAddress(std::string_view printout);

private:
    CommandRunner& runner_;
};

} // namespace tessaron::platform
