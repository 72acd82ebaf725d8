/*
 * Builds the diagnostics bundle in two stages. bundleText gathers a machine summary, the newest
 * lines of the system log from an external query program and the tail of the updater's install
 * log, each under a titled section. collectBundle then masks secrets with the standard or
 * configured rules and pipes the result through gzip. Each log source is cut to a byte cap before
 * it is split, so memory stays bounded however much was logged. Failures become placeholder text
 * or the uncompressed bundle rather than errors.
 */
#include "backend/Diagnostics.h"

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

// Splits on '\n' and drops empty pieces. The loop runs while start <= size, so a last line without
// a newline is still taken, and start = size + 1 ends it. For example, "a\n\nb" gives {"a", "b"}
// and "" gives nothing.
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

// The whole lines within the last limit bytes of a text. The byte before
// them, when there is one, tells whether they begin with a whole line.
std::string wholeLinesOfTail(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    // Keeps limit + 1 bytes and then drops everything up to and including the first newline. With
    // "abc\ndef\ngh" (10 bytes) and limit 6, "\ndef\ngh" remains and gives "def\ngh". With limit
    // 4, "ef\ngh" gives "gh". A window with no newline gives "".
    text.erase(0, text.size() - limit - 1);
    const size_t lineEnd = text.find('\n');
    text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
    return text;
}

} // namespace

Diagnostics::Diagnostics(DiagnosticsOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

std::string Diagnostics::redact(const std::string& text, const std::optional<std::string>& apiKey) {
    return redactSecrets(text, apiKey);
}

std::string Diagnostics::redact(const std::string& text, const std::optional<std::string>& apiKey,
                                const std::vector<RedactionRule>& rules) {
    return redactSecrets(text, apiKey, rules);
}

std::string Diagnostics::summary() const {
    return "Collected: " + iso8601Utc(clock_.wallNow()) + "\n" +
           "Host:      " + platform::hostName() + "\n" +
           "OS:        " + platform::operatingSystemVersion() + "\n" +
           "Client:    " + kClientVersion;
}

std::string Diagnostics::unifiedLog() const {
    const platform::SystemLogQuery& query = options_.logQuery;
    // One byte more than the cap is requested, so that wholeLinesOfTail has the byte before its
    // window.
    const std::vector<std::string> lines = nonEmptyLines(
        wholeLinesOfTail(runCapturing(query.program, query.arguments, query.timeout, maxLogBytes + 1), maxLogBytes));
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
        content = platform::readFileTail(options_.installLogPath, maxInstallLogBytes + 1);
    } catch (const std::system_error&) {
        content.reset();
    }
    if (!content) return "[not present]";
    return decodeUtf8Lossy(wholeLinesOfTail(std::move(*content), maxInstallLogBytes));
}

std::string Diagnostics::bundleText() const {
    // Named locals fix the order in which the sources are collected, since the operands of + may
    // be evaluated in any order.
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
    // A spawnErrno of 0 means no errno was recorded, which the runner uses when the pipes could
    // not be made.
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
        // The input comes back unchanged, so the caller still gets the redacted text, only
        // uncompressed.
        return data;
    }
    return result.output;
}

std::string Diagnostics::collectBundle(const std::optional<std::string>& apiKey) const {
    const std::string text = bundleText();
    // Redaction has to come before compression, because the patterns cannot match compressed
    // bytes. An empty rule list selects the overload with the standard patterns.
    return gzip(options_.redactionRules.empty() ? redact(text, apiKey) : redact(text, apiKey, options_.redactionRules));
}

} // namespace tessaron
