#pragma once
// Secrets masked in the diagnostics bundle's text. Plain synchronous code on
// ICU's regular expressions, apart from the bundle itself so that it can be
// fuzzed on its own.
#include <optional>
#include <string>
#include <vector>

namespace tessaron {

// A pattern in ICU's syntax and its replacement, in which "$1" stands for
// the first group.
struct RedactionRule {
    std::string pattern;
    std::string replacement;
    // Every match lies inside one line and holds 43 characters in a row of
    // the Base64 alphabet, and the pattern reads a line feed beside a match
    // as it reads the text's start or end: the rule is then applied only to
    // the lines that could hold a key.
    bool keyShaped = false;
};

// The standard patterns, in their order.
const std::vector<RedactionRule>& standardRedactionRules();

// Every occurrence of apiKey (when given and not empty) masked first, then
// the standard patterns in their order, each seeing the result of the ones
// before: the values of PrivateKey and PresharedKey lines, anything of the
// form of a WireGuard key (Base64 with or without its pad, or hexadecimal),
// and the rest of the line after a secret-like word followed by ":" or "=".
std::string redactSecrets(const std::string& text, const std::optional<std::string>& apiKey);

// The same with other patterns after the API key. A pattern that cannot be
// compiled or applied gives "[redaction failed]": never text whose secrets
// may still be in it.
std::string redactSecrets(const std::string& text, const std::optional<std::string>& apiKey,
                          const std::vector<RedactionRule>& rules);

} // namespace tessaron
