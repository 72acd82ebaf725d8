/*
 * Wraps libuuid for the 16-byte identifier: random generation, strict parsing of the 36-character
 * text form, and upper-case output, each copying between uuid_t and bytes_.
 */
#include "daemon/Uuid.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstring>

namespace tessaron {

Uuid Uuid::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    Uuid id;
    std::memcpy(id.bytes_.data(), raw, sizeof raw);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Checked here rather than trusting the library's leniency: exactly the
    // canonical shape, nothing before or after it.
    if (text.size() != 36) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes belong at 8, 13, 18 and 23 of the 8-4-4-4-12 form.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The unsigned char cast keeps isxdigit defined for bytes above 127.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    // uuid_parse needs a NUL-terminated string, which a string_view need not be.
    const std::string copy(text);
    uuid_t raw;
    if (uuid_parse(copy.c_str(), raw) != 0) return std::nullopt;
    Uuid id;
    std::memcpy(id.bytes_.data(), raw, sizeof raw);
    return id;
}

std::string Uuid::upperText() const {
    uuid_t raw;
    std::memcpy(raw, bytes_.data(), sizeof raw);
    // 36 characters plus the terminator uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(raw, text);
    return std::string(text, 36);
}

} // namespace tessaron
