#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

struct QRCode {
    // The key for manual entry in an otpauth URI: the value of the first query
    // item named exactly "secret", percent-decoded. Absent when the text is
    // not a URI, has no such item, or the item has no value.
    static std::optional<std::string> secret(std::string_view otpauthUri);
};

} // namespace tessaron
