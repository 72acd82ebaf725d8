// Profile text from uploads, the management server and the disk: the
// allow-list test, the profile-name derivation and the address readers must
// take any bytes without failing.
#include "ipc/ProfileNameHelper.h"
#include "tunnel/CidrV4.h"
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileText.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessaron;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Reasons travel in JSON replies, so they must be valid UTF-8.
    if (auto reason = ConfigValidation::validateContent(bytes))
        if (decodeUtf8Lossy(*reason) != *reason) std::abort();

    // A derived profile name always satisfies the profile-name rule.
    if (!ProfileNameHelper::isValid(ConfigValidation::sanitizeProfileName(bytes))) std::abort();

    const std::string text = decodeUtf8Lossy(bytes);
    for (const auto& items : {allowedIpsItems(text), addressItems(text)})
        for (const auto& item : items) {
            if (item.empty() || trimSpaces(item) != item) std::abort();
            if (auto net = parseCidrV4(item); net && (net->prefix < 0 || net->prefix > 32)) std::abort();
        }
    return 0;
}
