// Server address, channel and persisted files of the management-server client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backend/BackendClient.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"

namespace tessaron {
namespace {

// Builds a fresh directory from the mkdtemp template, whose trailing X's are replaced in place. A
// failure throws, so no test runs against a shared path. The fixture then points the client at
// root + "/data", which does not exist yet, so the client has to create it.
std::string makeTempDir() {
    char tmpl[] = "/tmp/tessaron-backend-settings-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

// Masks with 07777 so only permission bits remain and a result can be compared with 0600 or 0700
// directly. A failed stat gives 0, which matches no expected mode, so a missing file fails the
// check.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(NormalizeUrl, Table) {
    struct Case {
        std::optional<std::string> input;
        std::string expected;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {" \t\r\n ", ""},
        {"https://", ""},
        {"https:///", ""},
        {"HTTP://", ""},
        {"//", ""},
        {"...", ""},
        {"vpn.example.com", "https://vpn.example.com"},
        {"  vpn.example.com\n", "https://vpn.example.com"},
        {"https://vpn.example.com/", "https://vpn.example.com"},
        {"HTTP://vpn.example.com:8443/api/x?y=1#z", "https://vpn.example.com:8443"},
        {"https://vpn.example.com.:8443/path?q", "https://vpn.example.com.:8443"},
        {"https://vpn.example.com./path?q", "https://vpn.example.com"},
        {"vpn.example.com...", "https://vpn.example.com"},
        {"ftp://vpn.example.com", "https://vpn.example.com"},
        {"https://a://b", "https://a:"},
        {"///vpn.example.com", "https://vpn.example.com"},
        {"vpn.example.com?x=1", "https://vpn.example.com"},
        {"vpn.example.com#frag", "https://vpn.example.com"},
        {"https:// vpn.example.com \t/x", "https://vpn.example.com"},
        {"vpn.example.com:notaport", "https://vpn.example.com:notaport"},
        {"\xC2\xA0vpn.example.com\xE2\x80\xA8", "https://vpn.example.com"},
        {"https://user@vpn.example.com", "https://user@vpn.example.com"},
        {"10.0.0.1:8443", "https://10.0.0.1:8443"},
    };
    // Labels any failure with its input, using "(absent)" for nullopt, so the failing row can be
    // found in the table.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.input.value_or("(absent)"));
        EXPECT_EQ(BackendClient::normalizeUrl(tc.input), tc.expected);
    }
}

// Gives each test its own temporary root. The destructor resets the client before removing the
// directory tree, so the client is gone before its files are. The error_code overload of
// remove_all keeps cleanup from throwing inside a destructor.
class BackendSettings : public ::testing::Test {
protected:
    ~BackendSettings() override {
        client.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // Destroys any earlier client before building the next one, so calling make twice over one
    // directory acts as a restart. An empty directory argument selects dataDir. The echo address
    // is set to a fixed loopback URL.
    BackendClient& make(std::string baseUrl, std::string apiKey, std::string directory = {}) {
        client.reset();
        BackendClientOptions o;
        o.dataDirectory = directory.empty() ? dataDir : directory;
        o.echoUrl = "https://127.0.0.1:1/ip";
        client = std::make_unique<BackendClient>(runtime.makeStrand(), runtime.blockingPool(), std::move(baseUrl),
                                                 std::move(apiKey), std::move(o));
        return *client;
    }

    // Declaration order matters: root is initialised before dataDir, which is built from it.
    Runtime runtime;
    std::string root = makeTempDir();
    std::string dataDir = root + "/data";
    std::unique_ptr<BackendClient> client;
};

// On success setBaseUrl returns the normalised address, keeps it in memory and writes it to
// backend.dat as bare text with no line end. The file gets mode 0600, the directory the client
// created gets 0700, and exactly one info line is logged.
TEST_F(BackendSettings, SetBaseUrlAdoptsPersistsAndLogs) {
    auto& c = make("", "");
    LogCapture logs;
    EXPECT_EQ(c.setBaseUrl(std::string("HTTPS://vpn.example.com.:8443/portal?x=1")), "https://vpn.example.com.:8443");
    EXPECT_EQ(c.baseUrl(), "https://vpn.example.com.:8443");
    EXPECT_TRUE(c.isConfigured());
    EXPECT_EQ(platform::readFile(dataDir + "/backend.dat"), "https://vpn.example.com.:8443");
    EXPECT_EQ(fileMode(dataDir + "/backend.dat"), 0600u);
    EXPECT_EQ(fileMode(dataDir), 0700u);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.contains("Backend URL set to https://vpn.example.com.:8443 and persisted."));

    // Blank or scheme-only text changes nothing.
    logs.clear();
    // Blank or scheme-only input yields nullopt rather than throwing.
    for (const char* blank : {"", "   ", "https://", "https:///"}) {
        EXPECT_EQ(c.setBaseUrl(std::string(blank)), std::nullopt);
    }
    EXPECT_EQ(c.setBaseUrl(std::nullopt), std::nullopt);
    // So does text that makes no https URL: it is neither stored nor logged.
    for (const char* bad : {"vpn.example.com\n[tessarond] ERROR forged line", "vpn example.com", "host:port"})
        EXPECT_EQ(c.setBaseUrl(std::string(bad)), std::nullopt) << bad;
    // After every rejected input, including text with a line break that would otherwise add a log
    // line, both the in-memory and the persisted address are what the first call set, and nothing
    // was logged.
    EXPECT_EQ(c.baseUrl(), "https://vpn.example.com.:8443");
    EXPECT_EQ(platform::readFile(dataDir + "/backend.dat"), "https://vpn.example.com.:8443");
    EXPECT_TRUE(logs.lines().empty());

    // The persisted address wins over the settings at the next start.
    auto& restarted = make("https://settings.example.com", "");
    // The second client is given a different settings address, yet it starts with the one read
    // from backend.dat.
    EXPECT_EQ(restarted.baseUrl(), "https://vpn.example.com.:8443");
}

TEST_F(BackendSettings, ExistingDirectoryKeepsItsMode) {
    // The chmod that follows sets 0755 exactly, in case the umask narrowed the creation mode. The
    // client then writes its file with 0600 but leaves the directory's mode alone.
    ASSERT_TRUE(platform::ensureDirectory(dataDir, 0755));
    ::chmod(dataDir.c_str(), 0755);
    auto& c = make("", "");
    c.setBaseUrl(std::string("vpn.example.com"));
    EXPECT_EQ(fileMode(dataDir), 0755u);
    EXPECT_EQ(fileMode(dataDir + "/backend.dat"), 0600u);
}

// An address that cannot be written is not taken: the one in use stays,
// and it is the one a restart reads.
TEST_F(BackendSettings, AnAddressThatCannotBeWrittenLeavesTheOldOneInEffect) {
    // A regular file at root/file makes root/file/data impossible to create as a directory, so
    // persisting the address fails.
    platform::writeFileAtomic(root + "/file", "x", 0600);
    auto& c = make("https://old.example.com", "", root + "/file/data");
    LogCapture logs;
    // A persist failure surfaces as a thrown system_error, not as nullopt. The old address stays
    // in use and nothing is logged here.
    EXPECT_THROW(c.setBaseUrl(std::string("vpn.example.com")), std::system_error);
    EXPECT_EQ(c.baseUrl(), "https://old.example.com");
    EXPECT_TRUE(logs.lines().empty()) << "the caller reports the failure";
}

// Each row states what startup reads. A readable, valid backend.dat or apikey overrides the
// settings value. File text is trimmed of surrounding white space but otherwise kept, so a
// trailing slash survives. The settings address loses just one trailing slash: "//" becomes "/".
// An invalid backend.dat falls back to the settings address, while an invalid settings address
// leaves the URL empty. Invalid UTF-8 and a key containing a line break are dropped silently.
TEST_F(BackendSettings, StartupReadsTheFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> backendDat;
        std::optional<std::string> apikey;
        std::string settingsUrl;
        std::string expectedUrl;
        std::string expectedKey;
        // Rows without a message expect no log output at all.
        std::optional<std::string> logged = std::nullopt; // the one error line, if any
    } cases[] = {
        {"no files; one trailing slash dropped", std::nullopt, std::nullopt, "https://s.example.com//",
         "https://s.example.com/", "settings-key"},
        {"line end only is ignored", "\n", "\r\n", "https://s.example.com", "https://s.example.com", "settings-key"},
        {"file used unchanged but trimmed", " https://f.example.com/ \n", "\tfile-key\n", "https://s.example.com",
         "https://f.example.com/", "file-key"},
        {"not UTF-8 counts as unreadable", "https://f.example.com\xff", std::nullopt, "https://s.example.com",
         "https://s.example.com", "settings-key"},
        {"a key that would break its header line", std::nullopt, "file\nkey", "https://s.example.com",
         "https://s.example.com", "settings-key"},
        // An address that is no https URL with a host is ignored with one line.
        {"a forged line in backend.dat", "https://vpn.example.com\n[tessarond] ERROR forged line", std::nullopt,
         "https://s.example.com", "https://s.example.com", "settings-key",
         "Ignored the server address in backend.dat, which is not a valid https URL: "
         "\"https://vpn.example.com\\n[tessarond] ERROR forged line\""},
        {"backend.dat without a scheme", "vpn.example.com", std::nullopt, "https://s.example.com",
         "https://s.example.com", "settings-key",
         "Ignored the server address in backend.dat, which is not a valid https URL: \"vpn.example.com\""},
        {"a forged line in the settings file", std::nullopt, std::nullopt,
         "https://s.example.com\n[tessarond] ERROR forged line", "", "settings-key",
         "Ignored the server address of the settings file, which is not a valid https URL: "
         "\"https://s.example.com\\n[tessarond] ERROR forged line\""},
        {"white space inside the settings address", std::nullopt, std::nullopt, "https://s.exa mple.com", "",
         "settings-key",
         "Ignored the server address of the settings file, which is not a valid https URL: \"https://s.exa mple.com\""},
        {"a settings address that is not https", std::nullopt, std::nullopt, "http://s.example.com", "",
         "settings-key",
         "Ignored the server address of the settings file, which is not a valid https URL: \"http://s.example.com\""},
        {"both ignored", "vpn.example.com", std::nullopt, "s.example.com", "", "settings-key",
         "Ignored the server address in backend.dat, which is not a valid https URL: \"vpn.example.com\""},
    };
    // Each row starts from an empty 0700 directory, so files written for one row cannot affect the
    // next.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::filesystem::remove_all(dataDir);
        platform::ensureDirectory(dataDir, 0700);
        if (tc.backendDat) platform::writeFileAtomic(dataDir + "/backend.dat", *tc.backendDat, 0600);
        if (tc.apikey) platform::writeFileAtomic(dataDir + "/apikey", *tc.apikey, 0600);
        LogCapture logs;
        // The client is built only after the files are written, because construction is where they
        // are read.
        auto& c = make(tc.settingsUrl, "settings-key");
        EXPECT_EQ(c.baseUrl(), tc.expectedUrl);
        EXPECT_EQ(c.currentApiKey(), tc.expectedKey);
        // When a message is expected, every captured line must also be an error. In "both ignored"
        // only the backend.dat line is checked by text.
        if (tc.logged) {
            EXPECT_TRUE(logs.contains(*tc.logged));
            for (const auto& line : logs.lines()) EXPECT_TRUE(line.error) << line.message;
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }

    // An unreadable file (here a directory) is ignored too.
    std::filesystem::remove_all(dataDir);
    // Directories at both file names make the reads fail. The client then uses the settings values
    // without throwing.
    std::filesystem::create_directories(dataDir + "/backend.dat");
    std::filesystem::create_directories(dataDir + "/apikey");
    auto& c = make("https://s.example.com", "settings-key");
    EXPECT_EQ(c.baseUrl(), "https://s.example.com");
    EXPECT_EQ(c.currentApiKey(), "settings-key");
}

} // namespace
} // namespace tessaron
