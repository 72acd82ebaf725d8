#include "platform/PrimaryDns.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace tessaron::platform {

namespace {

// An address the resolver would use: an IPv4 literal, or an IPv6 literal
// with an optional "%" zone.
bool isServerAddress(const std::string& token) {
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, token.c_str(), buffer) == 1) return true;
    const std::string address = token.substr(0, token.find('%'));
    return ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// The resolver reads "nameserver" only at the very start of a line, followed
// by blanks and the address; it passes over entries it cannot read.
std::optional<std::string> firstNameserver(std::string_view text) {
    static constexpr std::string_view keyword = "nameserver";
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(keyword)) continue;
        line.remove_prefix(keyword.size());
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        const size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos) continue;
        line.remove_prefix(begin);
        std::string token(line.substr(0, line.find_first_of(" \t\r")));
        if (isServerAddress(token)) return token;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> systemResolverFiles() { return {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}; }

std::optional<std::string> primaryDnsServer(const std::vector<std::string>& resolverFiles) {
    for (const std::string& path : resolverFiles) {
        // /etc/resolv.conf is often a link into the resolver's run directory.
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        if (auto server = firstNameserver(text.str())) return server;
    }
    return std::nullopt;
}

} // namespace tessaron::platform
