#pragma once
// What the view models hand to the drawing code: colours as sRGB components,
// the text styles, the symbols by name.
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

struct Colour {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    constexpr Colour withOpacity(double o) const { return Colour{red, green, blue, opacity * o}; }
    bool operator==(const Colour&) const = default;
};

namespace palette {
// Fixed values for the platform's named colours, as they look on the dark
// panels of the app.
inline constexpr Colour white{1, 1, 1};
inline constexpr Colour clear{0, 0, 0, 0};
inline constexpr Colour systemGrey{142 / 255.0, 142 / 255.0, 147 / 255.0};
inline constexpr Colour systemRed{1, 69 / 255.0, 58 / 255.0};
inline constexpr Colour systemOrange{1, 159 / 255.0, 10 / 255.0};
inline constexpr Colour secondaryLabel{235 / 255.0, 235 / 255.0, 245 / 255.0, 0.6};

// The app's own colours.
inline constexpr Colour reachableGreen{0, 0.78, 0.45};
inline constexpr Colour unreachableRed{0.9, 0.3, 0.3};
} // namespace palette

enum class TextStyle { body, headline, title2Bold, callout, caption, caption2 };

struct StyledText {
    std::string text;
    TextStyle style = TextStyle::body;
    Colour colour = palette::white;
    bool operator==(const StyledText&) const = default;
};

enum class Symbol {
    exclamationTriangle,
    personBadgeKey,
    qrcode,
    lockShield,
    lockOpenFill,
    tray,
    boltSlash,
    squareAndArrowUp,
    infoCircle,
    power,
    checkmarkCircleFill,
    xmarkCircleFill,
    paperplane,
    // The logo's and the menu-bar image's stand-ins when their pictures are missing.
    shieldLefthalfFilled,
    shield,
};

// The symbol's name in the system symbol set, as in "lock.shield".
std::string_view symbolName(Symbol symbol);

// The management server's reachability as a dot and a line of text.
struct Reachability {
    Colour dot;
    std::string text;
    bool operator==(const Reachability&) const = default;
};
Reachability reachability(std::optional<bool> backendReachable);

} // namespace tessaron
