#pragma once
// The About window's content: a snapshot taken when the window opens.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/AppVersion.h"
#include "app/core/ViewStyle.h"

namespace tessaron {

struct AboutModel {
    std::string windowTitle = "About Tessaron";
    StyledText name{"Tessaron", TextStyle::title2Bold, palette::white};
    StyledText versionLine;
    StyledText address;            // selectable, so it can be copied
    Colour dot;
    StyledText statusLine;
    std::string sendButton = "Send diagnostic logs";
    Symbol sendSymbol = Symbol::paperplane;
    std::optional<StyledText> sent; // once the button has been pressed in this window
    StyledText note{"Sends a redacted, Tessaron-only log bundle for support.", TextStyle::caption2,
                    palette::secondaryLabel};
};

// backendUrl and backendReachable as the last status had them; logsSent: the
// button has been pressed since the window opened.
AboutModel makeAboutModel(std::string_view version, const std::optional<std::string>& backendUrl,
                          std::optional<bool> backendReachable, bool logsSent);

} // namespace tessaron
