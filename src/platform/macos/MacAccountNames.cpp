#include "ipc/UnicodeText.h"
#include "platform/AccountNames.h"

namespace tessaron::platform {

bool sameAccountNameIgnoringCase(std::string_view a, std::string_view b) {
    // Lowering would turn invalid bytes into U+FFFD, which a real name may hold.
    if (!isValidUtf8(a) || !isValidUtf8(b)) return a == b;
    return lowercased(a) == lowercased(b);
}

} // namespace tessaron::platform
