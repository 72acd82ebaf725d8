// The diagnostics upload through the core against the test management
// server: the user's sendLogs and the server's request, what arrives and
// what the log says, an unreachable server, and the strand held while the
// bundle is collected.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "CoreTestSupport.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"

namespace tessaron {
namespace {

using namespace std::chrono_literals;
namespace ts = tessaron::testserver;
using test::command;
using test::CoreRig;
using test::eventually;

// The four key-like values and the TOTP secret are planted in the journal and the install log by
// writeSecretInputs; expectUpload requires that none of them appears in the uploaded file or in
// any captured log line.
const std::string kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPreshared = "bzUN3vs4TbtMMKUBHQtzLSzvOvM91eca/hmmCbGKJZQ=";
const std::string kPlus = "+D9KvhKU49q+XXjKEOtTEDNZWUL4TeCfoM2i10JOE7E=";
const std::string kTotpSecret = "JBFHX9CSUMMI2IFV";

// Writes an executable (0755) shell script named journalctl into the rig's directory; the
// collected bundle then carries its output, as CollectingHoldsTheCoresStrand shows by finding the
// script's echo in the upload.
void writeJournal(const CoreRig& rig, const std::string& script) {
    rig.dir.write("journalctl", "#!/bin/sh\n" + script);
    ::chmod(rig.dir.file("journalctl").c_str(), 0755);
}

// Our own entries and the install log, holding every kind of secret.
void writeSecretInputs(const CoreRig& rig, const std::string& moreEntries = "") {
    // The quoted delimiter 'END' keeps the shell from expanding anything in the heredoc, so
    // characters such as '+', '/', '=' and '&' are printed as written; moreEntries is spliced in
    // before END, so it must end with a newline.
    writeJournal(rig, "cat <<'END'\n"
                      "2025-03-01T08:00:00.000001+0000 host tessarond[7]: Tessaron daemon started\n"
                      "2025-03-01T08:00:01.000001+0000 host tessarond[7]: request X-Api-Key: key-1\n"
                      "2025-03-01T08:00:02.000001+0000 host tessarond[7]: PrivateKey = " + kPrivate + "\n"
                      "2025-03-01T08:00:03.000001+0000 host TessaronApp[9]: otpauth://totp/Tessaron:alice?secret=" +
                          kTotpSecret + "&issuer=Tessaron\n"
                      "2025-03-01T08:00:04.000001+0000 host tessarond[7]: peer " + kPlus + " up\n" +
                      moreEntries + "END\n");
    // The updates directory is created with mode 0700 before the install log is written into it;
    // that log holds a PresharedKey line and the API key key-1 in plain text.
    platform::ensureDirectory(rig.dir.file("updates"), 0700);
    rig.dir.write("updates/install.log", "[Peer]\nPresharedKey = " + kPreshared + "\nkey in use: key-1\n");
}

// Returns the first multipart part with the given name, or nullptr when there is none.
const ts::RecordedPart* part(const ts::RecordedRequest& request, const std::string& name) {
    for (const auto& p : request.parts)
        if (p.name == name) return &p;
    return nullptr;
}

// Builds the exact line the core logs after an upload; for example ("User", 412, true) gives
// "Diagnostic logs uploaded (User, 412 bytes): true".
std::string uploadedLine(const std::string& trigger, size_t size, bool result) {
    return "Diagnostic logs uploaded (" + trigger + ", " + std::to_string(size) + " bytes): " +
           (result ? "true" : "false");
}

// The one upload's file part, gunzipped, once it has arrived and been logged.
void expectUpload(CoreRig& rig, LogCapture& logs, const std::string& trigger, const std::string& apiKey) {
    // The API key in effect is checked with the planted secrets, so it must be masked as well.
    const std::vector<std::string> secrets = {apiKey, kPrivate, kPreshared, kPlus, kTotpSecret};
    // The wait succeeds only while exactly one upload has arrived; a second upload would fail it.
    ASSERT_TRUE(eventually([&] { return rig.server->requestsTo("/api/clients/logs").size() == 1; }));
    const ts::RecordedRequest upload = rig.server->requestsTo("/api/clients/logs").at(0);
    EXPECT_EQ(upload.header("X-Api-Key"), apiKey);
    // These are assertions, not expectations, so the dereferences below never reach a null part.
    ASSERT_TRUE(part(upload, "clientKey") && part(upload, "trigger") && part(upload, "file"));
    EXPECT_EQ(part(upload, "clientKey")->content, rig.state.clientId().upperText());
    EXPECT_EQ(part(upload, "trigger")->content, trigger);
    const ts::RecordedPart& file = *part(upload, "file");
    EXPECT_EQ(file.filename, "tessaron-logs.log.gz");
    ASSERT_TRUE(file.gunzipped.has_value());
    // The received text is compared with the core's own bundle run through Diagnostics::redact
    // with the same key, so the test checks the redaction the core performs rather than restating
    // its rules.
    EXPECT_EQ(*file.gunzipped, Diagnostics::redact(rig.diagnostics.bundleText(), apiKey));
    for (const std::string& secret : secrets) {
        EXPECT_EQ(file.gunzipped->find(secret), std::string::npos) << secret;
        for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(secret), std::string::npos) << secret;
    }
    // The logged size is the size of the compressed file part as received, not the size of the
    // gunzipped text.
    EXPECT_TRUE(eventually([&] { return logs.contains(uploadedLine(trigger, file.content.size(), true)); }));
}

// The reply carries no error and no data; the upload is awaited afterwards with trigger "User",
// and its header must carry key-1.
TEST(LogUpload, SendLogsUploadsTheRedactedBundle) {
    CoreRig rig(true);
    writeSecretInputs(rig);
    LogCapture logs;
    const PipeResponse reply = rig.dispatch(command(CommandType::sendLogs));
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_FALSE(reply.dataJson.has_value());
    expectUpload(rig, logs, "User", "key-1");
}

TEST(LogUpload, TheServersRequestUploadsUnderItsTriggerWithTheRotatedKeyMasked) {
    CoreRig rig(true);
    // The journal also shows the key the reply rotates to, which is the one
    // in effect when the bundle is collected.
    writeSecretInputs(rig, "2025-03-01T08:00:05.000001+0000 host tessarond[7]: rotated to key-2\n");
    LogCapture logs;
    // One reply both rotates the key and requests an upload; the upload goes out under "Admin",
    // and its header must carry key-2.
    rig.apply({{"ClientApiKey", "key-2"}, {"LogUploadRequested", true}});
    expectUpload(rig, logs, "Admin", "key-2");
}

TEST(LogUpload, SendLogsIsAnsweredAtOnceWhileTheServerStalls) {
    CoreRig rig(true);
    // The stalled server holds its reply, so a returned dispatch shows that sendLogs is answered
    // before the upload ends.
    rig.server->script("/api/clients/logs", ts::Behaviour::stall());
    const PipeResponse reply = rig.dispatch(command(CommandType::sendLogs));
    EXPECT_TRUE(reply.success);
    EXPECT_TRUE(eventually([&] { return !rig.server->requestsTo("/api/clients/logs").empty(); }));
}

TEST(LogUpload, AnUnreachableServerIsReportedWithTheBundlesSize) {
    CoreRig rig(true);
    rig.server->stop();
    LogCapture logs;
    rig.dispatch(command(CommandType::sendLogs));
    // No secret inputs are written here, yet the regex demands a first digit from 1 to 9, so an
    // empty bundle would not match; the line must also not be logged as an error.
    static const std::regex line(R"(Diagnostic logs uploaded \(User, [1-9][0-9]* bytes\): false)");
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : logs.lines())
            if (!l.error && std::regex_match(l.message, line)) return true;
        return false;
    }));
}

// Requests that come while an upload is under way, the server's included,
// are served by it: one bundle arrives. The next request uploads anew.
TEST(LogUpload, RequestsDuringAnUploadAreServedByIt) {
    CoreRig rig(true);
    writeSecretInputs(rig);
    LogCapture logs;
    // The stall keeps the first upload open while the server's request and bob's sendLogs arrive.
    rig.server->script("/api/clients/logs", ts::Behaviour::stall());
    EXPECT_TRUE(rig.dispatch(command(CommandType::sendLogs)).success);
    ASSERT_TRUE(eventually([&] { return rig.server->requestsTo("/api/clients/logs").size() == 1; }));
    rig.apply({{"LogUploadRequested", true}});
    EXPECT_TRUE(rig.dispatch(command(CommandType::sendLogs), "bob").success);

    // The scripts are cleared before the stalls are released, so any later request is answered
    // rather than held again.
    rig.server->clearScripts();
    rig.server->releaseStalls();
    ASSERT_TRUE(eventually([&] { return logs.containsPart("Diagnostic logs uploaded (User, "); }));
    EXPECT_EQ(rig.server->requestsTo("/api/clients/logs").size(), 1u);
    // The server's request that came during the open upload produced no upload of its own.
    EXPECT_FALSE(logs.containsPart("Diagnostic logs uploaded (Admin, "));

    rig.apply({{"LogUploadRequested", true}});
    ASSERT_TRUE(eventually([&] { return logs.containsPart("Diagnostic logs uploaded (Admin, "); }));
    EXPECT_EQ(rig.server->requestsTo("/api/clients/logs").size(), 2u);
}

TEST(LogUpload, CollectingHoldsTheCoresStrand) {
    CoreRig rig(true);
    // The script touches "started", then polls every 10 ms until "release" exists, and only then
    // prints "collected", so the collection cannot end until the test writes that file.
    writeJournal(rig, "touch '" + rig.dir.file("started") + "'\n"
                      "while [ ! -e '" + rig.dir.file("release") + "' ]; do sleep 0.01; done\n"
                      "echo collected\n");
    // Answered even though the collection it starts cannot end yet.
    EXPECT_TRUE(rig.dispatch(command(CommandType::sendLogs)).success);
    ASSERT_TRUE(eventually([&] { return platform::fileExists(rig.dir.file("started")); }));

    // The status coroutine is spawned on the core's strand, so it can run only once the strand is
    // free; a 300 ms timeout shows that the collection is still holding it.
    auto status = asio::co_spawn(rig.core.strand(), rig.core.buildTunnelStatus("alice"), asio::use_future);
    EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout) << "another operation ran during the collection";
    rig.dir.write("release", "");
    // After the release the status finishes, and get() rethrows anything it threw.
    status.get();
    ASSERT_TRUE(eventually([&] { return rig.server->requestsTo("/api/clients/logs").size() == 1; }));
    const ts::RecordedRequest upload = rig.server->requestsTo("/api/clients/logs").at(0);
    const ts::RecordedPart& file = *part(upload, "file");
    ASSERT_TRUE(file.gunzipped.has_value());
    // The script's output follows a section header ending in " =====" and is followed by a blank
    // line.
    EXPECT_NE(file.gunzipped->find(" =====\ncollected\n\n"), std::string::npos);
}

} // namespace
} // namespace tessaron
