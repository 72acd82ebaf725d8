#include "backend/Diagnostics.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "backend/BackendClient.h"
#include "backend/RunCapturing.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"
#include "platform/HostInfo.h"
#include "platform/ProcessRunner.h"
#include "ipc/UnicodeText.h"

namespace tessaron {

namespace {

std::string section(const std::string& title, const std::string& body) {
    return "===== " + title + " =====\n" + body;
}

// A pattern compiled once and a replacement template in which "$1" is the
// first group. ICU is used directly so that the inline flags, word
// boundaries and line anchors mean exactly what they say.
class Rule {
public:
    Rule(const std::string& pattern, const std::string& replacement)
        : replacement_(icu::UnicodeString::fromUTF8(replacement)) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        if (U_FAILURE(status)) pattern_.reset();
    }

    // False when ICU could not apply the rule; text is then unusable.
    bool apply(icu::UnicodeString& text) const {
        if (!pattern_) return false;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
        if (U_FAILURE(status)) return false;
        icu::UnicodeString replaced = matcher->replaceAll(replacement_, status);
        if (U_FAILURE(status)) return false;
        text = std::move(replaced);
        return true;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    const icu::UnicodeString replacement_;
};

const std::vector<Rule>& patternRules() {
    static const std::vector<Rule> rules = [] {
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

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string redactWith(const std::vector<Rule>& rules, const std::string& text,
                       const std::optional<std::string>& apiKey) {
    std::string plain = text;
    if (apiKey && !apiKey->empty()) {
        const std::string mask = "[REDACTED-APIKEY]";
        for (size_t at = plain.find(*apiKey); at != std::string::npos; at = plain.find(*apiKey, at + mask.size())) {
            plain.replace(at, apiKey->size(), mask);
        }
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(plain);
    for (const Rule& rule : rules) {
        // Never hand on text whose secrets may still be in it.
        if (!rule.apply(unicode)) return "[redaction failed]";
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace

Diagnostics::Diagnostics(DiagnosticsOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

std::string Diagnostics::redact(const std::string& text, const std::optional<std::string>& apiKey) {
    return redactWith(patternRules(), text, apiKey);
}

std::string Diagnostics::redact(const std::string& text, const std::optional<std::string>& apiKey,
                                const std::vector<RedactionRule>& rules) {
    std::vector<Rule> compiled;
    compiled.reserve(rules.size());
    for (const RedactionRule& rule : rules) compiled.emplace_back(rule.pattern, rule.replacement);
    return redactWith(compiled, text, apiKey);
}

std::string Diagnostics::summary() const {
    return "Collected: " + iso8601Utc(clock_.wallNow()) + "\n" +
           "Host:      " + platform::hostName() + "\n" +
           "OS:        " + platform::operatingSystemVersion() + "\n" +
           "Client:    " + kClientVersion;
}

std::string Diagnostics::unifiedLog() const {
    const platform::SystemLogQuery& query = options_.logQuery;
    const std::vector<std::string> lines =
        nonEmptyLines(runCapturing(query.program, query.arguments, query.timeout));
    if (lines.empty()) return "[no output]";
    const size_t first = lines.size() > maxLogLines ? lines.size() - maxLogLines : 0;
    std::string body;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) body += '\n';
        body += lines[i];
    }
    return body;
}

std::string Diagnostics::installLog() const {
    std::optional<std::string> content;
    try {
        content = platform::readFile(options_.installLogPath);
    } catch (const std::system_error&) {
        content.reset();
    }
    if (!content) return "[not present]";
    return decodeUtf8Lossy(*content);
}

std::string Diagnostics::bundleText() const {
    const std::string summaryBody = summary();
    const std::string logBody = unifiedLog();
    const std::string installBody = installLog();
    return section("Summary", summaryBody) + "\n\n" +
           section("log show --predicate subsystem==com.kestrom.tessaron (last 48h)", logBody) + "\n\n" +
           section("updater install.log", installBody);
}

std::string Diagnostics::gzip(const std::string& data) const {
    // The runner writes the input while it reads the output, so neither pipe
    // can fill up and stall the other however large the bundle is.
    platform::ProcessOptions options;
    options.input = data;
    options.timeout = options_.gzipTimeout;
    const platform::ProcessResult result = platform::runProcess(options_.gzipPath, {"-c"}, options);
    std::string failure;
    if (!result.started) {
        failure = result.spawnErrno != 0 ? std::strerror(result.spawnErrno) : "could not create its pipes";
    } else if (result.timedOut) {
        failure = "timed out";
    } else if (result.exitStatus != 0) {
        // Output cut short by a failure is no gzip stream; the text is sent
        // as it is rather than broken.
        failure = result.exitStatus < 0 ? "ended by a signal" : "exit status " + std::to_string(result.exitStatus);
    }
    if (!failure.empty()) {
        logError("gzip failed: " + failure);
        return data;
    }
    return result.output;
}

std::string Diagnostics::collectBundle(const std::optional<std::string>& apiKey) const {
    const std::string text = bundleText();
    return gzip(options_.redactionRules.empty() ? redact(text, apiKey) : redact(text, apiKey, options_.redactionRules));
}

} // namespace tessaron
