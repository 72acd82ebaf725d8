#pragma once
// The daemon's one HTTPS client of the management server. Requests never fail
// outward (no value, false or the empty text); only the verified package
// download throws.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/HttpSession.h"
#include "base/HostLookup.h"
#include "base/Runtime.h"
#include "base/SharedOutcome.h"

namespace tessaron {

inline constexpr const char* kClientVersion = "1.11.16";
inline constexpr const char* kUserAgent = "Tessaron-macOS/1.11.16";
// A public HTTPS service answering a GET with the caller's IPv4 address as plain text.
inline constexpr const char* kDefaultEchoUrl = "https://api.ipify.org";

// A request ends when no data has moved for its time-out, and also when it
// has lasted that long in all, so a reply that trickles in holds it no
// longer than one that stalls. The long poll is the exception: the server
// may hold it for its whole time-out before it answers, and it gets
// pollReplyMargin beyond that to deliver the reply.
struct BackendTimeouts {
    std::chrono::milliseconds request{std::chrono::seconds(15)};
    std::chrono::milliseconds poll{std::chrono::seconds(65)};
    std::chrono::milliseconds pollReplyMargin{std::chrono::seconds(15)};
    std::chrono::milliseconds upload{std::chrono::seconds(30)};
    std::chrono::milliseconds download{std::chrono::seconds(300)};
    std::chrono::milliseconds wanIp{std::chrono::seconds(5)};
};

struct BackendClientOptions {
    std::string dataDirectory;          // holds "backend.dat" and "apikey"
    std::string caFile;                 // trust anchors for every request; empty: the system's store
    std::string echoUrl = kDefaultEchoUrl;
    BackendTimeouts timeouts;           // tests scale these down
    // A package larger than this is not downloaded; one without an announced
    // length is cut off where it passes it.
    std::size_t maxPackageBytes = std::size_t(512) << 20;
};

class BackendClient {
public:
    using Reply = nlohmann::json; // always a JSON object

    // baseUrl and apiKey come from the settings file; a persisted address or
    // key in the data directory takes precedence. Never throws for the files.
    BackendClient(Strand strand, asio::thread_pool& blockingPool, std::string baseUrl, std::string apiKey,
                  BackendClientOptions options);
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    std::string baseUrl() const;
    bool isConfigured() const;
    // What a typed server address amounts to. Its ends are trimmed; then any
    // control character or white space inside, or text that normalises to
    // no https URL with a host, makes it malformed.
    enum class AddressCheck { usable, empty, malformed };
    static AddressCheck checkAddress(const std::optional<std::string>& text);
    // Normalises, persists and adopts a server address; no value (and no
    // change) unless checkAddress finds it usable. Throws std::system_error
    // when it cannot be written; the address in use stays as it was.
    std::optional<std::string> setBaseUrl(std::optional<std::string> text);
    std::string currentApiKey() const;
    void setChannel(std::optional<std::string> channel);
    // Adopts and persists a rotated key; absent, empty or unchanged does
    // nothing. A key that cannot be written is used all the same and
    // written by a later call of retryUnsavedApiKey.
    void setApiKey(std::optional<std::string> key);
    // Writes the key in use if it is not on disk yet. The heartbeat calls it.
    void retryUnsavedApiKey();

    // clientId is the client's UUID in upper-case canonical text.
    asio::awaitable<std::optional<Reply>> registerClient(std::string clientId, std::string hostname,
                                                         std::string username, std::vector<std::string> profiles,
                                                         bool trayRunning);
    asio::awaitable<std::optional<Reply>> poll(std::string clientId, bool trayRunning);
    asio::awaitable<void> notifyOffline(std::string clientId);
    asio::awaitable<void> logEvent(std::string clientId, std::string eventType, std::string username,
                                   std::string tunnelName, std::string lanIp, std::string wanIp);
    asio::awaitable<std::optional<Reply>> getPendingConfig(std::string clientId);
    asio::awaitable<std::optional<Reply>> getVersion();
    // Fetches url (absolute, or a path on the management server), checks its
    // SHA-256 against expectedSha256 (any letter case) and only then puts it
    // at path to. Throws UpdaterError or the transfer's or file's error; a
    // package past maxPackageBytes ends the transfer with an Error, and what
    // arrived of it is removed.
    asio::awaitable<void> downloadVerified(std::string url, std::string expectedSha256, std::string to);
    asio::awaitable<bool> confirmMfaEnrollment(std::string clientId, std::string code);
    asio::awaitable<bool> uploadLogs(std::string clientId, std::string gzData, std::string trigger);
    // The machine's public IPv4 address as the echo service reports it; "" on
    // failure. Ends within the wanIp time-out whatever DNS does: the
    // service's host is looked up asynchronously within it, and the transfer
    // is handed the address. It waits for no other request: it has a strand
    // and a transfer thread of its own, and callers that come while one is
    // under way share its outcome.
    asio::awaitable<std::string> getWanIp();

    static std::string normalizeUrl(std::optional<std::string> text);

private:
    struct Snapshot {
        std::string baseUrl;
        std::string apiKey;
        std::string channel;
    };
    Snapshot snapshot() const;
    void persist(const std::string& name, const std::string& data) const;
    // Writes the key in use; false when that failed. Under persistMutex_.
    bool saveApiKey();

    // Runs task on the client's strand and resumes the caller on its own executor.
    template <class T>
    asio::awaitable<T> onStrand(asio::awaitable<T> task) {
        return awaitOn(strand_, std::move(task));
    }

    // These run on the strand; each transfer runs on the blocking pool.
    // timeout: without data; whole: in all.
    asio::awaitable<std::optional<Reply>> request(std::string method, std::string path,
                                                  std::optional<nlohmann::ordered_json> body,
                                                  std::chrono::milliseconds timeout, std::chrono::milliseconds whole);
    asio::awaitable<void> dropReply(std::string method, std::string path, std::optional<nlohmann::ordered_json> body);
    asio::awaitable<bool> postForStatus(std::string path, std::optional<std::string> multipartBoundary,
                                        std::optional<std::string> body, std::chrono::milliseconds timeout);
    asio::awaitable<void> download(std::string url, std::string expectedSha256, std::string to);
    asio::awaitable<std::string> fetchWanIp();

    Strand strand_;
    asio::thread_pool& pool_;
    const BackendClientOptions options_;
    const HttpSession session_;
    const HostLookup hosts_;
    // The public-address lookup's own; wanIpLookup_ is used on wanIpStrand_.
    Strand wanIpStrand_;
    SharedOutcome<std::string> wanIpLookup_;
    asio::thread_pool wanIpTransfers_{1};

    mutable std::mutex mutex_;       // guards the three fields below
    std::string baseUrl_;
    std::string apiKey_;
    std::string channel_ = "stable";
    bool apiKeyUnsaved_ = false;     // the key in use is not on disk yet; guarded by mutex_
    std::mutex persistMutex_;        // keeps the two files' writes in the order of the changes
    bool apiKeyFailureTold_ = false; // guarded by persistMutex_
};

} // namespace tessaron
