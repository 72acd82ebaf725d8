#include "daemon/OwnerRule.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessaron {

namespace {

// Lower case by Unicode's rules without a language's exceptions; text that
// is not valid UTF-8 keeps replacement characters, so it never equals a
// valid name by accident of decoding.
std::string lowerCased(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace

bool ownerRuleAllows(const std::string& owner, const std::string& requester) {
    if (owner == "AutoConnect" || owner == "PendingConnect" || owner == kAdoptedOwner) return true;
    return lowerCased(owner) == lowerCased(requester);
}

} // namespace tessaron
