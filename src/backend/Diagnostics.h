#pragma once
// The diagnostics bundle a user or the management server asks for: a short
// summary of the machine, the last two days of our own system-log entries
// and the updater's install log, with secrets masked, gzip-compressed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/Redaction.h"
#include "platform/SystemLogQuery.h"

namespace tessaron {

class Clock;

struct DiagnosticsOptions {
    platform::SystemLogQuery logQuery;
    std::string installLogPath;
    std::string gzipPath = "/usr/bin/gzip";
    // The bundle is collected while the daemon's core waits for it, so the
    // tools get seconds, not minutes.
    std::chrono::milliseconds gzipTimeout{std::chrono::seconds(5)};
    // The patterns applied after the API key; empty: the standard ones.
    std::vector<RedactionRule> redactionRules{};
};

class Diagnostics {
public:
    static constexpr std::size_t maxLogLines = 3000;
    // The newest lines of the system log and of the install log are kept
    // within these sizes, so that the bundle stays small however much was
    // logged.
    static constexpr std::size_t maxLogBytes = std::size_t(2) << 20;
    static constexpr std::size_t maxInstallLogBytes = std::size_t(512) << 10;

    Diagnostics(DiagnosticsOptions options, const Clock& clock);

    // The whole bundle, redacted with apiKey and compressed; the uncompressed
    // text when gzip fails. Blocks until the log tool and gzip have ended,
    // each within its time-out. Never fails.
    std::string collectBundle(const std::optional<std::string>& apiKey) const;

    // Masks, in this order: every occurrence of apiKey (when given and not
    // empty), the values of PrivateKey and PresharedKey lines, anything of
    // the form of a WireGuard key, and the rest of the line after a
    // secret-like word followed by ":" or "=".
    static std::string redact(const std::string& text, const std::optional<std::string>& apiKey);
    // The same with other patterns after the API key. A pattern that cannot
    // be compiled or applied gives "[redaction failed]": never text whose
    // secrets may still be in it.
    static std::string redact(const std::string& text, const std::optional<std::string>& apiKey,
                              const std::vector<RedactionRule>& rules);

    // The bundle before redaction: three titled sections.
    std::string bundleText() const;

private:
    std::string summary() const;
    std::string unifiedLog() const;
    std::string installLog() const;
    std::string gzip(const std::string& data) const;

    const DiagnosticsOptions options_;
    const Clock& clock_;
};

} // namespace tessaron
