/*
 * Turns a profile's last-known status and the row's busy, hover and focus state into everything
 * the row draws and what a click on it does. Nothing is kept between calls, so the caller rebuilds
 * the model whenever any of these inputs change.
 */
#include "app/core/ProfileRowModel.h"

namespace tessaron {

ProfileRowModel makeProfileRowModel(const ProfileRowInput& input, bool busy, bool hovering, bool focused) {
    ProfileRowModel row;
    row.name = StyledText{input.name, TextStyle::body, palette::white};

    if (input.isVerified)
        row.indicator = ProfileIndicator{Symbol::checkmarkCircleFill, palette::verifiedGreen};
    else
        row.indicator = ProfileIndicator{std::nullopt, input.isConnected ? palette::connectedGreen : palette::idleGrey};

    // Busy comes first, then verified, then connected; a profile with none of these keeps the
    // default badge of kind none.
    if (busy)
        row.badge.kind = ProfileBadge::Kind::spinner;
    else if (input.isVerified)
        // White on this green is 2.2:1; the panel's own dark reads at 7:1.
        row.badge = ProfileBadge{ProfileBadge::Kind::tag, "Verified", palette::tagText, palette::verifiedGreen, true};
    else if (input.isConnected)
        row.badge = ProfileBadge{ProfileBadge::Kind::tag, "Connected", palette::connectedGreen, palette::clear, false};

    // The delete control needs a deletable profile and either hover or focus, and it never shows
    // while a command is in flight.
    if (input.isDeletable && (hovering || focused) && !busy) row.deleteControl = ProfileDeleteControl{};
    row.background = hovering ? palette::hoverTint : palette::clear;
    // While busy the click stays none, so clicking a busy row asks for nothing. Otherwise a
    // connected row disconnects and any other row connects.
    if (!busy) row.click = input.isConnected ? ProfileRowClick::disconnect : ProfileRowClick::connect;
    return row;
}

} // namespace tessaron
