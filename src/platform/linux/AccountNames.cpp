/*
 * Compares account names exactly, byte for byte, with no case folding.
 */
#include "platform/AccountNames.h"

namespace tessaron::platform {

bool sameAccountNameExact(std::string_view a, std::string_view b) { return a == b; }

} // namespace tessaron::platform
