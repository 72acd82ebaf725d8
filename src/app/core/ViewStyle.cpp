/*
 * Maps the app's symbols to system symbol names, and the backend's three reachability states to a
 * dot colour and a line of text.
 */
#include "app/core/ViewStyle.h"

namespace tessaron {

std::string_view symbolName(Symbol symbol) {
    switch (symbol) {
    case Symbol::exclamationTriangle: return "exclamationmark.triangle";
    case Symbol::personBadgeKey: return "person.badge.key";
    case Symbol::qrcode: return "qrcode";
    case Symbol::lockShield: return "lock.shield";
    case Symbol::lockOpenFill: return "lock.open.fill";
    case Symbol::tray: return "tray";
    case Symbol::boltSlash: return "bolt.slash";
    case Symbol::squareAndArrowUp: return "square.and.arrow.up";
    case Symbol::infoCircle: return "info.circle";
    case Symbol::power: return "power";
    case Symbol::checkmarkCircleFill: return "checkmark.circle.fill";
    case Symbol::xmarkCircleFill: return "xmark.circle.fill";
    case Symbol::paperplane: return "paperplane";
    case Symbol::shieldLefthalfFilled: return "shield.lefthalf.filled";
    case Symbol::shield: return "shield";
    }
    // Reached only for a value outside the enumerators, since every enumerator has a case above.
    return "";
}

Reachability reachability(std::optional<bool> backendReachable) {
    // An absent value means reachability is not known yet and shows grey; true gives green and
    // false gives red.
    if (!backendReachable) return {palette::systemGrey, "Checking backend…"};
    if (*backendReachable) return {palette::reachableGreen, "Backend reachable"};
    return {palette::unreachableRed, "Backend unreachable"};
}

} // namespace tessaron
