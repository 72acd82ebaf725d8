/*
 * Checks that makeProfileRowModel turns a ProfileRowInput plus busy, hovering and an optional
 * fourth focus flag into the visible row. The inputs are name, connected, verified and deletable;
 * the outputs are the indicator symbol and colour, the badge, the delete control, the background
 * tint and the click action. Indicator and badge follow connection state, while hover, focus and
 * busy govern the delete control and the click. Failing cases are named through SCOPED_TRACE or
 * streamed flags.
 */
#include "app/core/ProfileRowModel.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// The indicator depends only on connected and verified, never on busy. Verified shows a filled
// check in verified green, connected alone shows no symbol in connected green, and idle shows
// grey. Busy replaces any badge with a text-free, unfilled spinner.
TEST(ProfileRowModel, IndicatorAndBadge) {
    using K = ProfileBadge::Kind;
    struct Case {
        bool connected, verified, busy;
        std::optional<Symbol> symbol;
        Colour indicator;
        K badge;
        std::string text;
        bool filled;
    } cases[] = {
        {true, true, false, Symbol::checkmarkCircleFill, palette::verifiedGreen, K::tag, "Verified", true},
        {true, false, false, std::nullopt, palette::connectedGreen, K::tag, "Connected", false},
        {false, false, false, std::nullopt, palette::idleGrey, K::none, "", false},
        // Busy shows the spinner instead of any badge.
        {true, true, true, Symbol::checkmarkCircleFill, palette::verifiedGreen, K::spinner, "", false},
        {true, false, true, std::nullopt, palette::connectedGreen, K::spinner, "", false},
        {false, false, true, std::nullopt, palette::idleGrey, K::spinner, "", false},
    };
    for (const auto& c : cases) {
        const auto row = makeProfileRowModel({"home", c.connected, c.verified, false}, c.busy, false);
        SCOPED_TRACE(testing::Message() << c.connected << c.verified << c.busy);
        EXPECT_EQ(row.indicator.symbol, c.symbol);
        EXPECT_EQ(row.indicator.colour, c.indicator);
        EXPECT_EQ(row.badge.kind, c.badge);
        EXPECT_EQ(row.badge.text, c.text);
        EXPECT_EQ(row.badge.filled, c.filled);
    }
    // Filled tags carry dark text on green; unfilled ones only the green word.
    const auto verified = makeProfileRowModel({"home", true, true, false}, false, false).badge;
    EXPECT_EQ(verified.textColour, palette::tagText);
    EXPECT_EQ(verified.background, palette::verifiedGreen);
    const auto connected = makeProfileRowModel({"home", true, false, false}, false, false).badge;
    EXPECT_EQ(connected.textColour, palette::connectedGreen);
    EXPECT_EQ(connected.background, palette::clear);
}

// The delete control needs all three: the profile is deletable, the row is not busy, and it is
// hovered or focused. The background tint follows hovering alone, so focus without hover leaves
// the row clear.
TEST(ProfileRowModel, DeleteControlOnlyWhenDeletableIdleAndPointedOrFocused) {
    struct Case {
        // focused defaults to false, so the four-value rows test pointer hover only.
        bool deletable, hovering, busy, shown, focused = false;
    } cases[] = {
        {true, true, false, true},   {true, false, false, false}, {false, true, false, false},
        {true, true, true, false},   {false, false, false, false},
        // The keyboard focus shows it as the pointer does, but no hover tint.
        {true, false, false, true, true}, {false, false, false, false, true}, {true, false, true, false, true},
    };
    for (const auto& c : cases) {
        const auto row = makeProfileRowModel({"home", false, false, c.deletable}, c.busy, c.hovering, c.focused);
        EXPECT_EQ(row.deleteControl.has_value(), c.shown) << c.deletable << c.hovering << c.busy << c.focused;
        EXPECT_EQ(row.background, c.hovering ? palette::hoverTint : palette::clear);
    }
    // The control's content is checked once, for a deletable idle row under the pointer.
    const auto shown = makeProfileRowModel({"home", false, false, true}, false, true).deleteControl;
    ASSERT_TRUE(shown);
    EXPECT_EQ(symbolName(shown->symbol), "xmark.circle.fill");
    EXPECT_EQ(shown->tooltip, "Delete this profile");
    // Channels are given on a 0–255 scale and divided by 255, with alpha 0.9.
    EXPECT_EQ(shown->colour, (Colour{1, 69 / 255.0, 58 / 255.0, 0.9}));
}

// A connected row disconnects whether or not it is verified, and an idle row connects. A busy
// connected row ignores the click.
TEST(ProfileRowModel, ClickConnectsDisconnectsOrIsIgnoredWhileBusy) {
    EXPECT_EQ(makeProfileRowModel({"a", true, false, false}, false, false).click, ProfileRowClick::disconnect);
    EXPECT_EQ(makeProfileRowModel({"a", true, true, false}, false, false).click, ProfileRowClick::disconnect);
    EXPECT_EQ(makeProfileRowModel({"a", false, false, false}, false, false).click, ProfileRowClick::connect);
    EXPECT_EQ(makeProfileRowModel({"a", true, false, false}, true, false).click, ProfileRowClick::none);
}

} // namespace
