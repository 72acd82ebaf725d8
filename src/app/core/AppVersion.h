/*
 * Holds the app's version text, which the popup footer shows after a "v".
 */
#pragma once
#include <string_view>

namespace tessaron {

inline constexpr std::string_view appVersion = "1.11.16";

} // namespace tessaron
