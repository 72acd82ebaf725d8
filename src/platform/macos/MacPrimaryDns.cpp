#include "platform/macos/MacPrimaryDns.h"

#include <vector>

namespace tessaron::platform {

namespace {

const std::string scutil = "/usr/sbin/scutil";

std::string_view trimmed(std::string_view s) {
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(trimmed(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

// scutil prints a nested value as "<type> {" and closes it with "}".
bool opensNested(std::string_view line) { return line.ends_with("{"); }

} // namespace

MacPrimaryDns::MacPrimaryDns(CommandRunner& runner) : runner_(runner) {}

std::optional<std::string> MacPrimaryDns::primaryDnsServer() {
    // scutil opens the store for this one reading, under its own client name.
    return firstServerAddress(runner_.runWithStdin(scutil, "show " + std::string(stateKey) + "\n"));
}

std::optional<std::string> MacPrimaryDns::firstServerAddress(std::string_view printout) {
    const auto all = lines(printout);
    size_t i = 0;
    while (i < all.size() && all[i].empty()) ++i;
    // A missing key prints "No such key"; any other value is no dictionary.
    if (i == all.size() || all[i] != "<dictionary> {") return std::nullopt;

    int depth = 1;
    for (++i; i < all.size() && depth > 0; ++i) {
        const std::string_view line = all[i];
        if (line == "}") {
            --depth;
            continue;
        }
        if (depth == 1 && line.starts_with("ServerAddresses : ")) {
            if (line != "ServerAddresses : <array> {") return std::nullopt;
            std::optional<std::string> first;
            for (++i; i < all.size() && all[i] != "}"; ++i) {
                const std::string_view item = all[i];
                const size_t colon = item.find(" : ");
                // A nested dictionary or array, or data, makes it no list of texts.
                if (colon == std::string_view::npos || opensNested(item) || item.substr(colon + 3).starts_with("<"))
                    return std::nullopt;
                if (!first) first = std::string(item.substr(colon + 3));
            }
            return first;
        }
        if (opensNested(line)) ++depth;
    }
    return std::nullopt;
}

} // namespace tessaron::platform
