// The diagnostics bundle's masking takes the daemon's own log and whatever
// the install log holds: for any text it gives valid UTF-8, and a key placed
// on a line of its own in any of its written forms never survives it.
#include "backend/Redaction.h"
#include "ipc/UnicodeText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::string padded = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string unpadded = "LOXvqAKAughxF+bnjU3Khqt33U0wfxQxSZ2vvRgkdeE";
const std::string hex = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessaron;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string planted = text + "\n" + padded + "\n" + unpadded + "\n" + hex + "\n";
    const std::string out = redactSecrets(planted, std::string("k3y-Abc"));
    if (!isValidUtf8(out)) std::abort();
    if (out == "[redaction failed]") return 0;
    // The input may hold the same text itself, where it need be no key.
    for (const std::string& key : {padded.substr(0, 43), unpadded, hex})
        if (occurrences(out, key) > occurrences(text, key)) std::abort();
    return 0;
}
