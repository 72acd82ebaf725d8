#pragma once
// A 128-bit identifier in canonical 8-4-4-4-12 hexadecimal text. Text that
// leaves the process is upper case; parsing accepts either case.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

class Uuid {
public:
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);

    std::string upperText() const;
    bool operator==(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

} // namespace tessaron
