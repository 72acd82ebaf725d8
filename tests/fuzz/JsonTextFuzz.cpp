// JSON text from outside: any bytes give a value nested no deeper than the
// limit, the same value the unbounded parser reads, or a refusal saying why.
// The input is read as sent and again inside as many arrays as its first
// byte asks for (up to a few hundred), so every run tries nesting around the
// limit and far beyond it.
#include "base/JsonText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// The deepest nesting of arrays and objects in value, walked without recursion.
int depthOf(const json& value) {
    int deepest = 0;
    std::vector<std::pair<const json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, above] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *node) pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

void check(const std::string& text) {
    using namespace tessaron;
    const ParsedJson parsed = parseJsonText(text);
    const bool hasNul = text.find('\0') != std::string::npos;
    if (parsed.value) {
        if (!parsed.error.empty() || hasNul || depthOf(*parsed.value) > jsonNestingLimit) std::abort();
        if (*parsed.value != json::parse(text)) std::abort();
        return;
    }
    if (parsed.error.empty()) std::abort();
    // Refused for its depth: the text is JSON, only nested too deep.
    if (parsed.error == "nested deeper than 64 levels") {
        const json whole = json::parse(text, nullptr, false);
        if (whole.is_discarded() || depthOf(whole) <= jsonNestingLimit) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text);
    if (size == 0) return 0;
    const std::size_t levels = data[0] < 0x80 ? data[0] : std::size_t(data[0]) * 4;
    check(std::string(levels, '[') + text.substr(1) + std::string(levels, ']'));
    return 0;
}
