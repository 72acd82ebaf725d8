#include "backend/Redaction.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <string_view>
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
    // keyShaped: every match lies inside one line and holds 43 characters in a
    // row of the Base64 alphabet, and the pattern reads a line feed beside a
    // match as it reads the text's start or end.
    Rule(const std::string& pattern, const std::string& replacement, bool keyShaped = false)
        : replacement_(icu::UnicodeString::fromUTF8(replacement)), keyShaped_(keyShaped) {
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

    bool keyShaped() const { return keyShaped_; }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
    icu::UnicodeString replacement_;
    bool keyShaped_;
};

// Whether the text holds as many characters of the Base64 alphabet in a row
// as a key has. Every line of a bundle passes through here.
bool holdsKeyLength(const icu::UnicodeString& text, int32_t start, int32_t end) {
    static const auto alphabet = [] {
        std::array<bool, 128> in{};
        for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) in[c] = true;
        return in;
    }();
    const char16_t* const units = text.getBuffer();
    int32_t run = 0;
    for (int32_t i = start; i < end; ++i) {
        const char16_t c = units[i];
        run = c < 128 && alphabet[c] ? run + 1 : 0;
        if (run == 43) return true;
    }
    return false;
}

// Applies the key-shaped rules to each line that could hold a key, the
// others left as they are: matching them costs more than all the rest of
// the masking, and a log is mostly lines that hold no key. The result is
// the one of applying each rule to the whole text in turn, since no match
// crosses a line and no replacement makes a line able to match.
bool applyToKeyLines(icu::UnicodeString& text, std::vector<Rule*>& rules) {
    icu::UnicodeString out;
    for (int32_t start = 0;;) {
        const int32_t feed = text.indexOf(u'\n', start);
        const int32_t end = feed < 0 ? text.length() : feed;
        if (holdsKeyLength(text, start, end)) {
            icu::UnicodeString line(text, start, end - start);
            for (Rule* rule : rules)
                if (!rule->apply(line)) return false;
            out += line;
        } else {
            out.append(text, start, end - start);
        }
        if (feed < 0) break;
        out += u'\n';
        start = feed + 1;
    }
    text = std::move(out);
    return true;
}

// The standard rules, shared by every caller under standardRulesLock.
std::mutex standardRulesLock;

std::vector<Rule>& patternRules() {
    static std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        for (const RedactionRule& rule : standardRedactionRules())
            r.emplace_back(rule.pattern, rule.replacement, rule.keyShaped);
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
    // Never hand on text whose secrets may still be in it.
    for (size_t i = 0; i < rules.size();) {
        if (!rules[i].keyShaped()) {
            if (!rules[i++].apply(unicode)) return "[redaction failed]";
            continue;
        }
        std::vector<Rule*> keyRules;
        for (; i < rules.size() && rules[i].keyShaped(); ++i) keyRules.push_back(&rules[i]);
        if (!applyToKeyLines(unicode, keyRules)) return "[redaction failed]";
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace

const std::vector<RedactionRule>& standardRedactionRules() {
    static const std::vector<RedactionRule> rules = {
        // The leading blanks stop at a line end: "\s*" would run from every
        // line start over all the empty lines after it, quadratic in a log of
        // blank lines. The masked text is the same, since "^" matches after
        // each of the line ends left out.
        {R"((?im)^([\s--[\n\x{0B}\f\r\x{85}\x{2028}\x{2029}]]*(?:PrivateKey|PresharedKey))\s*=\s*.+$)",
         "$1 = [REDACTED]"},
        // A key that begins with "+" or "/" after a non-word character has no
        // word boundary in front of it; the second branch catches that one.
        {R"((?:\b|(?<![\w+/])(?=[+/]))[A-Za-z0-9+/]{43}=)", "[REDACTED-KEY]", true},
        // The same key as UAPI writes it, in hexadecimal.
        {R"((?<![A-Za-z0-9])[0-9A-Fa-f]{64}(?![A-Za-z0-9]))", "[REDACTED-KEY]", true},
        // And without its pad: 32 bytes leave the last of the 43 characters
        // with its two low bits zero.
        {R"((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048](?![A-Za-z0-9+/=]))", "[REDACTED-KEY]", true},
        {R"((?i)\b(secret|token|authorization|bearer|apikey|x-api-key)\b\s*[:=]\s*[^\r\n]+)", "$1=[REDACTED]"},
    };
    return rules;
}

std::string redactSecrets(const std::string& text, const std::optional<std::string>& apiKey) {
    std::lock_guard lock(standardRulesLock);
    return redactWith(patternRules(), text, apiKey);
}

std::string redactSecrets(const std::string& text, const std::optional<std::string>& apiKey,
                          const std::vector<RedactionRule>& rules) {
    std::vector<Rule> compiled;
    compiled.reserve(rules.size());
    for (const RedactionRule& rule : rules) compiled.emplace_back(rule.pattern, rule.replacement, rule.keyShaped);
    return redactWith(compiled, text, apiKey);
}

} // namespace tessaron
