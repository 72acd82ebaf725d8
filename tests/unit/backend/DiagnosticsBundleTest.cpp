// The diagnostics bundle from fake log tools and a real gzip: its exact text,
// the bodies for missing or odd inputs, the compressed bytes gunzipped back,
// and a gzip that fails or hangs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "backend/BackendClient.h"
#include "backend/Diagnostics.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"
#include "platform/HostInfo.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemLogQuery.h"
#include "unit/daemon/DaemonTestSupport.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Prepends a shell line and makes the file executable, so it can stand in for a real tool.
void writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(dir.file(name).c_str(), 0755);
}

// Decompresses with the system gzip. A non-zero exit means the input was not one complete gzip
// stream.
std::string gunzip(const std::string& data) {
    platform::ProcessOptions options;
    options.input = data;
    const platform::ProcessResult result = platform::runProcess("/usr/bin/gzip", {"-dc"}, options);
    EXPECT_EQ(result.exitStatus, 0) << "not a complete gzip stream";
    return result.output;
}

// The heading the bundle places above the log tool's output.
const std::string logTitle = "===== log show --predicate subsystem==com.kestrom.tessaron (last 48h) =====\n";

// A journalctl in dir printing the given text.
void journalPrints(const TempDir& dir, const std::string& text) {
    dir.write("journal.txt", text);
    // The fake journalctl prints the file; the path is single-quoted, so it must not contain a
    // quote.
    writeScript(dir, "journalctl", "cat '" + dir.file("journal.txt") + "'\n");
}

void writeInstallLog(const TempDir& dir, const std::string& text) {
    platform::ensureDirectory(dir.file("updates"), 0700);
    dir.write("updates/install.log", text);
}

DiagnosticsOptions optionsFor(const TempDir& dir) {
    // Fields are positional: the log query through the fake tool, capped at maxLogLines; the
    // install log path; the real gzip; and a 30 s time-out.
    return {platform::journalLogQuery(dir.file("journalctl"), Diagnostics::maxLogLines),
            dir.file("updates/install.log"), "/usr/bin/gzip", 30s};
}

class DiagnosticsBundle : public ::testing::Test {
protected:
    // Builds the exact expected text: a summary block, then the log body followed by two line
    // feeds, then the install log body as given.
    std::string expectedText(const std::string& logBody, const std::string& installBody) const {
        return "===== Summary =====\n"
               "Collected: 2025-03-01T08:15:30Z\n"
               "Host:      " + platform::hostName() + "\n"
               "OS:        " + platform::operatingSystemVersion() + "\n"
               "Client:    1.11.16\n\n" +
               logTitle + logBody + "\n\n"
               "===== updater install.log =====\n" + installBody;
    }

    TempDir dir;
    // The manual clock fixes the Collected time, so the whole text can be compared exactly.
    test::ManualClock clock;
};

TEST_F(DiagnosticsBundle, SectionsRedactedAndCompressed) {
    // The blank line in the journal output is dropped, and the log body loses its final line feed,
    // while the install log keeps its own.
    journalPrints(dir, "2025-03-01T08:00:00.000001+0000 host tessarond[7]: Tessaron daemon started\n"
                  "\n"
                  "2025-03-01T08:00:01.000002+0000 host tessarond[7]: sent X-Api-Key: key-1\n");
    writeInstallLog(dir, "installing 1.11.17\nPrivateKey = abc\n");
    const Diagnostics diagnostics(optionsFor(dir), clock);

    const std::string text = diagnostics.bundleText();
    EXPECT_EQ(text, expectedText("2025-03-01T08:00:00.000001+0000 host tessarond[7]: Tessaron daemon started\n"
                                 "2025-03-01T08:00:01.000002+0000 host tessarond[7]: sent X-Api-Key: key-1",
                                 "installing 1.11.17\nPrivateKey = abc\n"));
    EXPECT_EQ(text.rfind("===== Summary =====\nCollected: ", 0), 0u);

    LogCapture logs;
    const std::string bundle = diagnostics.collectBundle("key-1");
    // The compressed bundle must start with gzip's two magic bytes (0x1f 0x8b) and gunzip to the
    // redacted text. The key passed in is removed everywhere, and "X-Api-Key: key-1" ends up as
    // "X-Api-Key=[REDACTED]".
    ASSERT_GE(bundle.size(), 2u);
    EXPECT_EQ(bundle.substr(0, 2), "\x1f\x8b") << "gzip's magic number";
    const std::string plain = gunzip(bundle);
    EXPECT_EQ(plain, Diagnostics::redact(text, "key-1"));
    EXPECT_NE(plain.find("sent X-Api-Key=[REDACTED]"), std::string::npos);
    EXPECT_NE(plain.find("\nPrivateKey = [REDACTED]\n"), std::string::npos);
    EXPECT_EQ(plain.find("key-1"), std::string::npos);
    EXPECT_TRUE(logs.lines().empty()) << "only a failed gzip logs";
}

// The bundle's one guard against an upload with its secrets in it: a rule
// that cannot be applied leaves nothing of the text.
TEST_F(DiagnosticsBundle, ARuleThatCannotBeAppliedLeavesNoTextAtAll) {
    // The value only has to be found, or not, in the output.
    const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    writeInstallLog(dir, "PrivateKey = " + key + "\n");
    struct Case {
        const char* name;
        std::vector<RedactionRule> rules;
    } cases[] = {
        {"a pattern ICU refuses", {{"(unclosed", "x"}}},
        // The template names a group the pattern lacks: the first match fails.
        {"a replacement that cannot be made", {{"PrivateKey", "$9"}}},
        {"a good rule before a failing one", {{"PrivateKey", "P"}, {"Client", "$2"}}},
    };
    // Each rule set breaks differently, yet both collectBundle and redact return exactly
    // "[redaction failed]". Failures print just the first 200 characters of what would be sent.
    for (const auto& c : cases) {
        DiagnosticsOptions options = optionsFor(dir);
        options.redactionRules = c.rules;
        const Diagnostics diagnostics(options, clock);
        const std::string sent = gunzip(diagnostics.collectBundle(std::nullopt));
        EXPECT_TRUE(sent == "[redaction failed]") << c.name << ": " << sent.substr(0, 200);
        EXPECT_TRUE(Diagnostics::redact(diagnostics.bundleText(), std::nullopt, c.rules) == "[redaction failed]")
            << c.name;
    }
    // The standard rules with the same text mask the key and keep the rest.
    const std::string standard = gunzip(Diagnostics(optionsFor(dir), clock).collectBundle(std::nullopt));
    EXPECT_EQ(standard.find(key), std::string::npos);
    EXPECT_NE(standard.find("PrivateKey = [REDACTED]"), std::string::npos);
}

TEST_F(DiagnosticsBundle, BodiesForMissingAndOddInputs) {
    std::string many;
    for (int i = 1; i <= 5000; ++i) many += "line " + std::to_string(i) + "\n";
    std::string last3000;
    for (int i = 2001; i <= 5000; ++i) last3000 += (i > 2001 ? "\nline " : "line ") + std::to_string(i);

    struct Case {
        const char* name;
        std::optional<std::string> journal;   // no value: no journalctl at all
        std::optional<std::string> installLog; // no value: none written
        std::string logBody;
        std::string installBody;
    };
    // A missing tool gives "[unavailable: No such file or directory]", and a missing install log
    // gives "[not present]". Output of only line feeds counts as "[no output]". Only the final
    // "\n" is cut, so " \n\r\n" keeps its "\r". Each invalid byte becomes U+FFFD (EF BF BD), so
    // "\xff\xfe" yields two of them.
    const Case cases[] = {
        {"no log tool, no install log", std::nullopt, std::nullopt, "[unavailable: No such file or directory]",
         "[not present]"},
        {"empty output", "", "", "[no output]", ""},
        {"only line feeds", "\n\n\n", std::nullopt, "[no output]", "[not present]"},
        {"blank lines are not empty", " \n\r\n", std::nullopt, " \n\r", "[not present]"},
        {"no final line feed", "a\nb", std::nullopt, "a\nb", "[not present]"},
        {"the last 3000 lines", many, std::nullopt, last3000, "[not present]"},
        {"invalid UTF-8", "ok \xff\xfe end\n", "caf\xc3 log\n", "ok \xef\xbf\xbd\xef\xbf\xbd end",
         "caf\xef\xbf\xbd log\n"},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, so no earlier journalctl or install log survives into
        // it.
        const TempDir caseDir;
        if (c.journal) journalPrints(caseDir, *c.journal);
        if (c.installLog) writeInstallLog(caseDir, *c.installLog);
        EXPECT_EQ(Diagnostics(optionsFor(caseDir), clock).bundleText(), expectedText(c.logBody, c.installBody))
            << c.name;
    }
}

TEST_F(DiagnosticsBundle, ALargeBundleRoundTripsThroughGzip) {
    // Far more than a pipe holds in either direction.
    std::string journal;
    // Each line is about 304 bytes, so 2999 of them come to roughly 0.9 MB. gzip has to be fed and
    // drained together to get through it.
    for (int i = 0; i < 2999; ++i) journal += std::to_string(i) + " " + std::string(300, 'x') + "\n";
    journalPrints(dir, journal);
    const Diagnostics diagnostics(optionsFor(dir), clock);
    EXPECT_EQ(gunzip(diagnostics.collectBundle(std::nullopt)), Diagnostics::redact(diagnostics.bundleText(), {}));
}

// The newest whole lines of numbered lines [0, count), each of width
// characters and a line feed, that fit in limit bytes with their line feeds.
std::string newestWholeLines(int count, size_t width, size_t limit) {
    // Pads each line with x's to exactly width characters, so width must exceed the digits plus
    // the space.
    const auto line = [width](int i) {
        std::string text = std::to_string(i) + " ";
        return text + std::string(width - text.size(), 'x');
    };
    std::string kept;
    size_t size = 0;
    // Walks back from the newest line and stops before a line whose text plus line feed would pass
    // the limit; with width 1000 each kept line costs 1001 bytes. The result has no final line
    // feed.
    for (int i = count - 1; i >= 0 && size + width + 1 <= limit; --i) {
        kept = line(i) + (kept.empty() ? "" : "\n") + kept;
        size += width + 1;
    }
    return kept;
}

// Each line is exactly width characters plus a line feed, matching the cost newestWholeLines
// counts.
std::string numberedLines(int count, size_t width) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + " ";
        text += line + std::string(width - line.size(), 'x') + "\n";
    }
    return text;
}

// However much was logged, the bundle holds the newest whole lines within a
// few megabytes.
TEST_F(DiagnosticsBundle, LargeLogsAreCutToTheirNewestWholeLines) {
    // The journal holds 3000 × 1001 bytes, about 3 MB. The install log holds 20000 × 121 =
    // 2,420,000 bytes.
    journalPrints(dir, numberedLines(3000, 1000));
    writeInstallLog(dir, numberedLines(20000, 120));
    const std::string logBody = newestWholeLines(3000, 1000, Diagnostics::maxLogBytes);
    // The extra "\n" is there because the install body keeps its final line feed while the log
    // body does not.
    const std::string installBody = newestWholeLines(20000, 120, Diagnostics::maxInstallLogBytes) + "\n";
    // Checks that the newest line, number 2999, is last, so the cut removed the oldest lines.
    ASSERT_EQ(logBody.substr(logBody.rfind('\n') + 1, 5), "2999 ");
    EXPECT_EQ(Diagnostics(optionsFor(dir), clock).bundleText(), expectedText(logBody, installBody));
}

TEST_F(DiagnosticsBundle, AFailedGzipLeavesTheTextUncompressed) {
    journalPrints(dir, "one line\n");
    struct Case {
        const char* name;
        std::optional<std::string> gzipScript; // no value: no gzip at the path
        std::chrono::milliseconds timeout;
        std::string logLine;
    };
    // The hang case uses exec so the shell is replaced by sleep and the 300 ms time-out acts on
    // that process. The last case writes some output before failing.
    const Case cases[] = {
        {"cannot start", std::nullopt, 30s, "gzip failed: No such file or directory"},
        {"hangs", "exec sleep 600\n", 300ms, "gzip failed: timed out"},
        {"writes a little, then fails", "cat >/dev/null; printf 'partial'; exit 1\n", 30s,
         "gzip failed: exit status 1"},
    };
    for (const auto& c : cases) {
        // Removing the file when no script is given clears one left by an earlier case.
        if (c.gzipScript) writeScript(dir, "gzip", *c.gzipScript);
        else platform::removeFile(dir.file("gzip"));
        DiagnosticsOptions o = optionsFor(dir);
        o.gzipPath = dir.file("gzip");
        o.gzipTimeout = c.timeout;
        const Diagnostics diagnostics(o, clock);
        LogCapture logs;
        // On any gzip failure the bundle is the redacted uncompressed text, and exactly one error
        // line names the cause.
        EXPECT_EQ(diagnostics.collectBundle("one"), Diagnostics::redact(diagnostics.bundleText(), "one")) << c.name;
        ASSERT_EQ(logs.lines().size(), 1u) << c.name;
        EXPECT_TRUE(logs.lines()[0].error) << c.name;
        EXPECT_EQ(logs.lines()[0].message, c.logLine) << c.name;
    }
}

} // namespace
} // namespace tessaron
