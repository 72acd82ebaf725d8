// Account names into store directories: one path component that stays
// inside the users directory, names that pass the rule unchanged, and never
// one directory for two names. The input is split at its first NUL into two
// names so that pairs are compared too.
#include "ipc/ProfileNameHelper.h"
#include "ipc/UnicodeText.h"
#include "tunnel/UserDirectoryName.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void checkOne(std::string_view user, const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "..") std::abort();
    if (dir.find('/') != std::string::npos || dir.find('\0') != std::string::npos) std::abort();
    if (dir == user) {
        // Kept as it is only when every character is one the rule retains.
        if (user.find('%') != std::string_view::npos) std::abort();
        for (const std::string& c : tessaron::userPerceivedCharacters(user))
            if (c != "." && !tessaron::ProfileNameHelper::isStoredName(c)) std::abort();
    } else {
        if (dir.front() != '%' || dir.size() != 1 + 2 * user.size()) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string_view a = input.substr(0, cut);
    const std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    const std::string dirA = tessaron::userDirectoryName(a);
    const std::string dirB = tessaron::userDirectoryName(b);
    checkOne(a, dirA);
    checkOne(b, dirB);
    if ((a == b) != (dirA == dirB)) std::abort();
    return 0;
}
