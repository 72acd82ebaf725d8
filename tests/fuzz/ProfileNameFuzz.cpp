// The profile-name rule on arbitrary bytes: the ASCII shortcut of isValid
// agrees with the rule applied character by character, and every proposal
// of sanitize is empty or a valid name, with no more than 50 characters.
#include "ipc/ProfileNameHelper.h"
#include "ipc/UnicodeText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using tessaron::ProfileNameHelper;

namespace {

void check(std::string_view text) {
    const bool valid = ProfileNameHelper::isValid(text);
    if (valid != ProfileNameHelper::isValidByCharacters(text)) std::abort();
    if (valid && tessaron::characterCount(text) > ProfileNameHelper::maxLength) std::abort();
    const std::string proposal = ProfileNameHelper::sanitize(text);
    if (!proposal.empty() && !ProfileNameHelper::isValid(proposal)) std::abort();
    if (!proposal.empty() && !ProfileNameHelper::isValidByCharacters(proposal)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    // Most inputs are long and mixed; names that are all ASCII, and those
    // near the length limit, are where the shortcut decides.
    std::string ascii;
    for (char c : text) ascii.push_back(static_cast<char>(static_cast<unsigned char>(c) & 0x7F));
    check(ascii);
    check(ascii.substr(0, ProfileNameHelper::maxLength + 1));
    return 0;
}
