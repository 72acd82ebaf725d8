#pragma once
// The popover's content computed from the app state: which rows show, with
// which texts, symbols and colours, and what each control does.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/AppState.h"
#include "app/core/ProfileRowModel.h"
#include "app/core/ViewStyle.h"

namespace tessaron {

namespace palette {
inline constexpr Colour panel{0.11, 0.12, 0.14};
inline constexpr Colour dividerTint = white.withOpacity(0.08);
inline constexpr Colour amber{1.0, 0.8, 0.2};
inline constexpr Colour openLockGreen{0, 0.78, 0.42};
inline constexpr Colour actionWhite = white.withOpacity(0.85);
} // namespace palette

enum class PopupAction { none, registerClient, unlockMfa, disconnectAll, uploadConfig, about, quit };

// One row: an optional leading symbol or spinner, a title, an optional text
// at the trailing edge. A row with an action is clickable over its whole width.
struct PopupRow {
    std::optional<Symbol> symbol;
    Colour symbolColour = palette::white;
    bool spinner = false;
    StyledText title;
    std::optional<StyledText> trailing;
    PopupAction action = PopupAction::none;
    // Above and below the row, outside its hit area; 14 at either side.
    int verticalInset = 9;
};

struct PopupHeader {
    StyledText title{"Tessaron", TextStyle::headline, palette::white};
    Colour dot;
    std::string dotTooltip;
};

struct PopupFooterButton {
    std::string title;
    Symbol symbol;
    PopupAction action;
    Colour colour = palette::actionWhite;
};

struct PopupAlert {
    std::string title = "Network conflict — can't connect";
    std::string message;
    std::string button = "OK"; // it, and any other dismissal, clears the message
};

// The rows top to bottom; an absent row takes no space. Two dividers always
// show: below the header and above the footer.
struct PopupViewModel {
    PopupHeader header;
    std::optional<PopupRow> statusRow;   // the service is down, or the client is not registered
    std::optional<PopupRow> mfaRow;      // enrolment, unlock or session
    std::optional<std::string> unlockUrl; // what the unlock row opens; absent: the click does nothing
    std::optional<PopupRow> emptyListHint;
    std::vector<ProfileRowInput> profiles;
    std::optional<PopupRow> disconnectAllRow;
    std::optional<PopupRow> updateRow;
    std::optional<StyledText> errorLine;
    std::vector<PopupFooterButton> footerLeading;
    StyledText version;
    PopupFooterButton quit;
    std::optional<PopupAlert> alert;
};

PopupViewModel makePopupViewModel(const AppSnapshot& state, std::chrono::system_clock::time_point now);

} // namespace tessaron
