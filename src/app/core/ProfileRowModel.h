#pragma once
// One line of the popover's profile list: what it shows and what a click does.
#include <optional>
#include <string>

#include "app/core/ViewStyle.h"

namespace tessaron {

namespace palette {
inline constexpr Colour verifiedGreen{0, 0.78, 0.42};
inline constexpr Colour connectedGreen{0, 0.86, 0.45};
inline constexpr Colour idleGrey = systemGrey.withOpacity(0.6);
inline constexpr Colour deleteRed = systemRed.withOpacity(0.9);
inline constexpr Colour hoverTint = white.withOpacity(0.05);
// Text on a filled tag: the popover's panel colour.
inline constexpr Colour tagText{0.11, 0.12, 0.14};
} // namespace palette

// What the popover knows of a profile from the last status.
struct ProfileRowInput {
    std::string name;
    bool isConnected = false;
    bool isVerified = false;
    bool isDeletable = false;
    bool operator==(const ProfileRowInput&) const = default;
};

// The leading mark: the checkmark symbol for a verified tunnel, else a
// 10 by 10 dot.
struct ProfileIndicator {
    std::optional<Symbol> symbol;
    Colour colour;
    bool operator==(const ProfileIndicator&) const = default;
};

struct ProfileBadge {
    enum class Kind { none, spinner, tag };
    Kind kind = Kind::none;
    // A tag: the text in caption2 bold; filled tags sit on a capsule of the
    // background colour, unfilled ones show only the coloured word.
    std::string text;
    Colour textColour;
    Colour background = palette::clear;
    bool filled = false;
    bool operator==(const ProfileBadge&) const = default;
};

struct ProfileDeleteControl {
    Symbol symbol = Symbol::xmarkCircleFill;
    Colour colour = palette::deleteRed;
    std::string tooltip = "Delete this profile";
    bool operator==(const ProfileDeleteControl&) const = default;
};

enum class ProfileRowClick { none, connect, disconnect };

struct ProfileRowModel {
    StyledText name;                 // one line, cut when too long
    ProfileIndicator indicator;
    ProfileBadge badge;
    std::optional<ProfileDeleteControl> deleteControl;
    Colour background = palette::clear;
    ProfileRowClick click = ProfileRowClick::none;
};

// busy: a command for this profile is in flight; hovering: the pointer is
// over the row; focused: the row or its delete control has the keyboard
// focus, which shows the delete control as the pointer does. Rebuild the
// model at a click, so the busy test is current.
ProfileRowModel makeProfileRowModel(const ProfileRowInput& input, bool busy, bool hovering, bool focused = false);

} // namespace tessaron
