#include "backend/Redaction.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace tessaron {

namespace {

// A pattern compiled once with its matcher, and a replacement template in
// which "$1" is the first group. ICU is used directly so that the inline
// flags, word boundaries and line anchors mean exactly what they say. The
// matcher is made once and reset for each text: making one allocates its
// backtracking stack, which cost more than most matches.
class Rule {
public:
    Rule(const std::string& pattern, const std::string& replacement)
        : replacement_(icu::UnicodeString::fromUTF8(replacement)) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        if (U_SUCCESS(status)) matcher_.reset(pattern_->matcher(status));
        if (U_FAILURE(status)) matcher_.reset();
    }

    // False when ICU could not apply the rule; text is then unusable. One
    // caller at a time.
    bool apply(icu::UnicodeString& text) {
        if (!matcher_) return false;
        UErrorCode status = U_ZERO_ERROR;
        matcher_->reset(text);
        icu::UnicodeString replaced = matcher_->replaceAll(replacement_, status);
        // The matcher refers to its input; it must not outlive text.
        static const icu::UnicodeString none;
        matcher_->reset(none);
        if (U_FAILURE(status)) return false;
        text = std::move(replaced);
        return true;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
    icu::UnicodeString replacement_;
};

// The standard rules, shared by every caller under standardRulesLock.
std::mutex standardRulesLock;

std::vector<Rule>& patternRules() {
    static std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        // The leading blanks stop at a line end: "\s*" would run from every
        // line start over all the empty lines after it, quadratic in a log of
        // blank lines. The masked text is the same, since "^" matches after
        // each of the line ends left out.
        r.emplace_back(R"((?im)^([\s--[\n\x{0B}\f\r\x{85}\x{2028}\x{2029}]]*(?:PrivateKey|PresharedKey))\s*=\s*.+$)",
                       "$1 = [REDACTED]");
        // A key that begins with "+" or "/" after a non-word character has no
        // word boundary in front of it; the second branch catches that one.
        r.emplace_back(R"((?:\b|(?<![\w+/])(?=[+/]))[A-Za-z0-9+/]{43}=)", "[REDACTED-KEY]");
        // The same key as UAPI writes it, in hexadecimal.
        r.emplace_back(R"((?<![A-Za-z0-9])[0-9A-Fa-f]{64}(?![A-Za-z0-9]))", "[REDACTED-KEY]");
        // And without its pad: 32 bytes leave the last of the 43 characters
        // with its two low bits zero.
        r.emplace_back(R"((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048](?![A-Za-z0-9+/=]))", "[REDACTED-KEY]");
        r.emplace_back(R"((?i)\b(secret|token|authorization|bearer|apikey|x-api-key)\b\s*[:=]\s*[^\r\n]+)",
                       "$1=[REDACTED]");
        return r;
    }();
    return rules;
}

std::string redactWith(std::vector<Rule>& rules, const std::string& text,
                       const std::optional<std::string>& apiKey) {
    std::string plain = text;
    if (apiKey && !apiKey->empty()) {
        const std::string mask = "[REDACTED-APIKEY]";
        for (size_t at = plain.find(*apiKey); at != std::string::npos; at = plain.find(*apiKey, at + mask.size())) {
            plain.replace(at, apiKey->size(), mask);
        }
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(plain);
    for (Rule& rule : rules) {
        // Never hand on text whose secrets may still be in it.
        if (!rule.apply(unicode)) return "[redaction failed]";
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace

std::string redactSecrets(const std::string& text, const std::optional<std::string>& apiKey) {
    std::lock_guard lock(standardRulesLock);
    return redactWith(patternRules(), text, apiKey);
}

std::string redactSecrets(const std::string& text, const std::optional<std::string>& apiKey,
                          const std::vector<RedactionRule>& rules) {
    std::vector<Rule> compiled;
    compiled.reserve(rules.size());
    for (const RedactionRule& rule : rules) compiled.emplace_back(rule.pattern, rule.replacement);
    return redactWith(compiled, text, apiKey);
}

} // namespace tessaron
