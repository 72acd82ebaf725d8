#include "tunnel/ConfigValidation.h"

#include "ipc/ProfileNameHelper.h"
#include "tunnel/ProfileText.h"

#include <set>

namespace tessaron {

namespace {

const std::set<std::string, std::less<>>& allowedConfigKeys() {
    static const std::set<std::string, std::less<>> keys{
        "privatekey", "address",      "dns",      "mtu",        "listenport",         "fwmark",
        "publickey",  "presharedkey", "endpoint", "allowedips", "persistentkeepalive",
    };
    return keys;
}

const std::set<std::string, std::less<>>& allowedConfigSections() {
    static const std::set<std::string, std::less<>> sections{"[interface]", "[peer]"};
    return sections;
}

// A refused section line is quoted only up to its first line break, so that
// a line holding lone carriage returns keeps the keys after them out of the
// message.
std::string_view firstPhysicalLine(std::string_view line) { return line.substr(0, line.find_first_of("\r\n")); }

// The last path component's extension, unless its dot starts or ends the
// component.
std::string_view withoutExtension(std::string_view fileName) {
    const size_t slash = fileName.rfind('/');
    const size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot < componentStart + 1 || dot + 1 >= fileName.size()) return fileName;
    return fileName.substr(0, dot);
}

} // namespace

std::optional<std::string> ConfigValidation::validateContent(std::optional<std::string_view> content) {
    if (!content || isBlank(*content)) return "Config content is empty.";
    // Reasons quote the text, and they travel in JSON replies: keep them valid UTF-8.
    const std::string text = decodeUtf8Lossy(*content);
    for (std::string_view line : profileLines(text)) {
        const std::string_view trimmed = trimSpaces(withoutComment(line));
        if (trimmed.empty()) continue;
        if (trimmed.front() == '[') {
            if (allowedConfigSections().contains(lowercased(trimmed))) continue;
            return "Unsupported config section: " + std::string(firstPhysicalLine(trimmed));
        }
        const size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos) return "Malformed config line: " + std::string(trimmed);
        const std::string_view name = trimSpaces(trimmed.substr(0, equals));
        if (!allowedConfigKeys().contains(lowercased(name))) return "Config directive not allowed: " + std::string(name);
    }
    return std::nullopt;
}

std::string ConfigValidation::sanitizeProfileName(std::string_view fileName) {
    std::string out = ProfileNameHelper::replaceDisallowed(withoutExtension(fileName));
    return out.empty() ? "profile" : out;
}

} // namespace tessaron
