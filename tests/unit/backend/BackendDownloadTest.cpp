// The verified package download.
#include <gmock/gmock.h>

#include <openssl/sha.h>

#include <filesystem>

#include "BackendTestSupport.h"
#include "Sha256Hex.h"
#include "backend/UpdaterError.h"
#include "platform/AtomicFile.h"

namespace tessaron::test {
namespace {

using test::sha256Hex;

using ts::Behaviour;

// Converts through unsigned char because std::toupper on a negative char value is undefined. It
// turns the digest to upper case to show that the hex comparison ignores case.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds a package of numbered lines of at least 3 MiB (3 << 20 = 3,145,728 bytes) and serves it
// at a fixed path. It also creates the updates directory with mode 0700 and places the destination
// inside it.
class BackendDownload : public BackendFixture {
protected:
    BackendDownload() {
        package.reserve(3 << 20);
        // Stops at the first line that reaches the target size, so the package may overshoot by
        // part of a line. reserve avoids repeated reallocation while it grows.
        for (int i = 0; package.size() < (3u << 20); ++i) package += "package block " + std::to_string(i) + "\n";
        server.addFile("/downloads/Tessaron-1.11.17.pkg", package);
        updates = dataDir + "/updates";
        platform::ensureDirectory(updates, 0700);
        destination = updates + "/Tessaron-1.11.17.pkg";
    }

    // Lists the updates directory by name. Tests use it to show that no partial or temporary file
    // is left beside the destination.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(updates)) names.push_back(e.path().filename());
        return names;
    }

    // kind is set only when an UpdaterError was thrown; any other exception leaves it empty and
    // records what().
    struct Failure {
        std::optional<UpdaterError::Kind> kind; // none: another error (transfer or file)
        std::string description;
    };
    // Runs the task and classifies what it throws; the UpdaterError handler is listed first so it
    // wins over the general one. A task that finishes without throwing is a test failure and
    // yields an empty Failure.
    Failure failure(asio::awaitable<void> task) {
        try {
            run(std::move(task));
        } catch (const UpdaterError& e) {
            return {e.kind(), e.describe()};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        }
        ADD_FAILURE() << "no error";
        return {};
    }

    std::string package;
    std::string updates;
    std::string destination;
};

// A path is resolved against the server address, and an upper-case digest is accepted. The
// existing file is replaced and is the only entry left. Exactly one GET is sent, with the client's
// User-Agent and no X-Api-Key header.
TEST_F(BackendDownload, PathOnTheServerWithDigestInUpperCase) {
    auto& c = makeClient();
    platform::writeFileAtomic(destination, "old package", 0644);
    run(c.downloadVerified("/downloads/Tessaron-1.11.17.pkg", upper(sha256Hex(package)), destination));
    EXPECT_EQ(platform::readFile(destination), package);
    EXPECT_THAT(entries(), ::testing::ElementsAre("Tessaron-1.11.17.pkg"));

    auto sent = server.requestsTo("/downloads/Tessaron-1.11.17.pkg");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("User-Agent"), "Tessaron-macOS/1.11.16");
    EXPECT_FALSE(sent[0].header("X-Api-Key"));
}

TEST_F(BackendDownload, AbsoluteAddressAndHttpsRedirect) {
    // An absolute URL works with an empty server address. The https redirect is followed, so each
    // path is requested once.
    auto& c = makeClient("", "key-1"); // an absolute address needs no server address
    server.script("/moved", Behaviour::redirect(server.baseUrl() + "/downloads/Tessaron-1.11.17.pkg"));
    run(c.downloadVerified(server.baseUrl() + "/moved", sha256Hex(package), destination));
    EXPECT_EQ(platform::readFile(destination), package);
    EXPECT_EQ(server.requestsTo("/moved").size(), 1u);
    EXPECT_EQ(server.requestsTo("/downloads/Tessaron-1.11.17.pkg").size(), 1u);
}

TEST_F(BackendDownload, RedirectToPlainHttpIsRefused) {
    auto& c = makeClient();
    server.script("/moved", Behaviour::redirect("http://127.0.0.1:" + std::to_string(server.port()) +
                                                "/downloads/Tessaron-1.11.17.pkg"));
    // A redirect to plain http fails with a non-UpdaterError. The target is never requested and no
    // file is created.
    auto f = failure(c.downloadVerified("/moved", sha256Hex(package), destination));
    EXPECT_EQ(f.kind, std::nullopt);
    EXPECT_FALSE(f.description.empty());
    EXPECT_EQ(server.requestsTo("/downloads/Tessaron-1.11.17.pkg").size(), 0u);
    EXPECT_FALSE(platform::fileExists(destination));
    EXPECT_TRUE(entries().empty());
}

TEST_F(BackendDownload, DigestMismatchLeavesNothingBehind) {
    auto& c = makeClient();
    platform::writeFileAtomic(destination, "old package", 0644);
    // A 64-character digest of mixed case that cannot match. The message quotes the first 16
    // characters of the expected value as given and of the actual digest, and the old file stays
    // untouched.
    const std::string expected = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    auto f = failure(c.downloadVerified("/downloads/Tessaron-1.11.17.pkg", expected, destination));
    EXPECT_EQ(f.kind, UpdaterError::Kind::shaMismatch);
    EXPECT_EQ(f.description, "SHA-256 mismatch — expected \"0123456789ABCDEF\"… got \"" +
                                 sha256Hex(package).substr(0, 16) + "\"…; update aborted");
    EXPECT_EQ(platform::readFile(destination), "old package");
    EXPECT_THAT(entries(), ::testing::ElementsAre("Tessaron-1.11.17.pkg"));
}

TEST_F(BackendDownload, FailedTransfers) {
    auto& c = makeClient();
    struct Case {
        const char* name;
        std::string url;
        std::optional<Behaviour> behaviour;
        std::optional<UpdaterError::Kind> kind; // none: a transfer error
        std::string description;
    } cases[] = {
        {"404", "/missing.pkg", std::nullopt, UpdaterError::Kind::downloadFailed, "download failed"},
        {"500", "/downloads/Tessaron-1.11.17.pkg", Behaviour::respond(500, "boom", "text/plain"),
         UpdaterError::Kind::downloadFailed, "download failed"},
        {"not a URL", "not a url", std::nullopt, UpdaterError::Kind::badUrl, "bad download URL: \"not a url\""},
        {"reset", "/downloads/Tessaron-1.11.17.pkg", Behaviour::reset(), std::nullopt, ""},
    };
    // Each row clears earlier scripts first. The 404 row relies on no file being served at its
    // path, and the reset row only requires some non-empty description.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        server.clearScripts();
        if (tc.behaviour) server.script("/downloads/Tessaron-1.11.17.pkg", *tc.behaviour);
        auto f = failure(c.downloadVerified(tc.url, sha256Hex(package), destination));
        EXPECT_EQ(f.kind, tc.kind);
        if (tc.kind)
            EXPECT_EQ(f.description, tc.description);
        else
            EXPECT_FALSE(f.description.empty());
        // No destination existed in this test, so after any failure the directory must be empty.
        EXPECT_TRUE(entries().empty());
    }

    // With no server address a path is no URL at all.
    auto& unconfigured = makeClient("", "");
    // Without a server address a relative path cannot be resolved, so badUrl is raised before any
    // digest check.
    auto f = failure(unconfigured.downloadVerified("/downloads/x.pkg", "ab", destination));
    EXPECT_EQ(f.kind, UpdaterError::Kind::badUrl);
    EXPECT_EQ(f.description, "bad download URL: \"/downloads/x.pkg\"");
}

// A package that keeps arriving a byte at a time is never silent for the
// idle time-out, yet the download ends once its whole time is up, and the
// part received is removed. The limit is scaled down; the trickle lasts far
// longer.
TEST_F(BackendDownload, ATricklingPackageEndsAtTheDownloadsTimeLimit) {
    // The limit is 2 s, while 40 bytes at one per 250 ms would take 10 s. The whole-download limit
    // therefore ends it, with a non-UpdaterError "The request timed out.", and the partial file is
    // removed.
    auto o = options();
    o.timeouts.download = 2s;
    auto& c = makeClient(server.baseUrl(), "key-1", o);
    const std::string slowPackage(40, 'p');
    server.script("/downloads/Tessaron-1.11.17.pkg", Behaviour::trickle(slowPackage, 250ms));
    auto f = failure(c.downloadVerified("/downloads/Tessaron-1.11.17.pkg", sha256Hex(slowPackage), destination));
    EXPECT_EQ(f.kind, std::nullopt);
    EXPECT_EQ(f.description, "The request timed out.");
    EXPECT_TRUE(entries().empty());
}

// A package larger than the bound is cut off where it passes it, whether
// its announced length gives it away before any of it arrives or it comes
// without one and keeps coming; the part received is removed. The bound is
// scaled down to 1 MiB; the floods are far larger and would take the whole
// time limit to end on their own.
TEST_F(BackendDownload, APackagePastTheSizeBoundIsStoppedAndRemoved) {
    auto o = options();
    // The bound is 1 MiB (1,048,576 bytes). One flood announces 64 MiB up front; the other sends 1
    // << 40 bytes with no length.
    o.maxPackageBytes = std::size_t(1) << 20;
    auto& c = makeClient(server.baseUrl(), "key-1", o);
    const std::string path = "/downloads/Tessaron-1.11.17.pkg";
    struct Case {
        const char* name;
        Behaviour reply;
    } cases[] = {
        {"announced as too large", Behaviour::flood(std::size_t(64) << 20, true)},
        {"no length, endless in effect", Behaviour::flood(std::size_t(1) << 40, false)},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        server.script(path, cs.reply);
        auto f = failure(c.downloadVerified(path, sha256Hex(package), destination));
        EXPECT_EQ(f.kind, std::nullopt);
        EXPECT_EQ(f.description, "the package is larger than 1 MiB");
        EXPECT_TRUE(entries().empty());
        // The newest flood record is last. Keeping its sent count at or below 8 MiB shows the
        // transfer was stopped near the bound rather than run out.
        const auto floods = server.floods();
        ASSERT_FALSE(floods.empty());
        EXPECT_LE(floods.back().sent, std::size_t(8) << 20) << "stopped near the bound";
    }
    // Within the bound, the same client still downloads.
    const std::string small = package.substr(0, std::size_t(1) << 20);
    server.addFile("/downloads/small.pkg", small);
    run(c.downloadVerified("/downloads/small.pkg", sha256Hex(small), destination));
    EXPECT_EQ(platform::readFile(destination), small);
}

// A destination in a missing directory fails with a system_error rather than an UpdaterError.
TEST_F(BackendDownload, MissingDirectoryFailsWithTheFileError) {
    auto& c = makeClient();
    EXPECT_THROW(run(c.downloadVerified("/downloads/Tessaron-1.11.17.pkg", sha256Hex(package),
                                        dataDir + "/absent/Tessaron-1.11.17.pkg")),
                 std::system_error);
}

} // namespace
} // namespace tessaron::test
