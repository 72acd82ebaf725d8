/*
 * Talks to the management server over HTTPS. It keeps the server address, API key and update
 * channel under mutex_, builds JSON or multipart requests from them, and runs each blocking
 * transfer on a thread pool through offload; the public calls are wrapped in onStrand. The address
 * and a rotated key are written atomically to the data directory under persistMutex_, which
 * serialises writers. Package downloads stream through a SHA-256 digest into a temporary file,
 * which replaces the destination only on a match. The WAN address lookup resolves its host itself,
 * so one deadline covers both the lookup and the transfer.
 */
#include "backend/BackendClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "ipc/UnicodeText.h"
#include "backend/UpdaterError.h"
#include "base/JsonText.h"
#include "base/Log.h"
#include "platform/AtomicFile.h"

namespace tessaron {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// File names inside options_.dataDirectory; they are read at construction and written by persist.
const char* const kBackendFile = "backend.dat";
const char* const kApiKeyFile = "apikey";

// What one reply may hold while it is read. Built, a small value costs about
// a hundred times the few bytes of its text, so the byte cap alone would let
// one reply of small siblings take the daemon past 200 MB; the largest a
// server sends (a status with an account's 1,000 profiles) holds far fewer.
constexpr std::size_t kMaxReplyValues = 100000;

// A key goes into a header line as it is, so it must not be able to end that
// line or cut it short.
bool isHeaderSafe(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::string headerLine(const std::string& name, const std::string& value) {
    // libcurl drops a header given as "Name:" or with only blanks after the
    // colon; "Name;" sends it with an empty value.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    // Example: an empty or all-blank key gives "X-Api-Key;", and key abc gives "X-Api-Key: abc".
    return blank ? name + ";" : name + ": " + value;
}

// Used for JSON requests; multipart posts in postForStatus build their own set with a different
// Content-Type.
std::vector<std::string> standardHeaders(const std::string& apiKey) {
    return {headerLine("X-Api-Key", apiKey), "Content-Type: application/json", std::string("User-Agent: ") + kUserAgent};
}

std::optional<std::string> encode(const ordered_json& body) {
    try {
        return body.dump();
    } catch (const json::exception&) {
        return std::nullopt; // text that is not UTF-8; the request goes out without a body
    }
}

// Only A to Z change, so UTF-8 sequences and other bytes pass through unchanged whatever the
// locale.
std::string asciiLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A random version-4 UUID in upper-case text takes 36 characters plus the terminator, which makes
// the boundary unlikely to occur inside the gzip data.
std::string newBoundary() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string("----TessaronBoundary") + text;
}

// Three parts, clientKey, trigger and the gzip file. Each part opens with "--" and the boundary,
// and the body closes with a final "--boundary--" line; the 512 reserved bytes cover the part
// headers.
std::string multipartBody(const std::string& boundary, const std::string& clientId, const std::string& trigger,
                          const std::string& gzData) {
    const std::string crlf = "\r\n";
    std::string body;
    body.reserve(gzData.size() + 512);
    body += "--" + boundary + crlf + "Content-Disposition: form-data; name=\"clientKey\"" + crlf + crlf + clientId + crlf;
    body += "--" + boundary + crlf + "Content-Disposition: form-data; name=\"trigger\"" + crlf + crlf + trigger + crlf;
    body += "--" + boundary + crlf + "Content-Disposition: form-data; name=\"file\"; filename=\"tessaron-logs.log.gz\"" +
            crlf + "Content-Type: application/gzip" + crlf + crlf;
    body += gzData;
    body += crlf + "--" + boundary + "--" + crlf;
    return body;
}

// Only 2xx counts; a 3xx or any error status is a failure.
bool isSuccess(long status) { return status >= 200 && status <= 299; }

// A control character (C0, DEL or C1), any Unicode white space, or bytes
// that are not UTF-8: none belongs in a server address.
bool holdsControlOrSpace(std::string_view text) {
    if (!isValidUtf8(text)) return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // The explicit 0x7f to 0x9f range covers DEL and the C1 controls alongside u_iscntrl.
        // U8_NEXT gives a negative value for an ill-formed sequence.
        if (c < 0 || u_iscntrl(c) || u_isUWhiteSpace(c) || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

// A base address as it is kept: one that every request can be built on.
bool isUsableBaseUrl(const std::string& url) {
    return !holdsControlOrSpace(url) && HttpSession::isHttpsUrlWithHost(url);
}

[[noreturn]] void failWithErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Sixteen lower-case hex digits from a per-thread engine seeded once, so downloads on different
// pool threads share no generator state and get distinct partial-file names.
std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
    return text;
}

// The package is streamed to a file beside the destination while its digest
// is computed, and moved into place only once the digest matches, so a
// mismatch or a broken transfer never leaves a package behind.
class PartialFile {
public:
    // O_EXCL with O_NOFOLLOW makes creation fail rather than reuse or follow anything already at
    // the name; a failure throws a system_error that names the path.
    explicit PartialFile(const std::string& destination) : path_(destination + ".part-" + randomSuffix()) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) failWithErrno(errno, "create " + path_);
    }
    // Until moveTo succeeds, the partial file is removed here, after an exception and after a
    // digest mismatch alike.
    ~PartialFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Loops over short writes and retries on EINTR, and records a zero-byte write as EIO. The
    // error is kept in error_ because the sink can only return false, and downloadToFile throws it
    // after the transfer.
    bool write(const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    int error() const { return error_; }

    // fsync and close report late write errors before the rename, and fd_ is cleared first so the
    // destructor never closes it a second time. An existing destination is removed before the
    // rename. path_ is cleared only after the rename, so a failed rename still unlinks the partial
    // file.
    void moveTo(const std::string& destination) {
        if (::fsync(fd_) != 0) failWithErrno(errno, "write " + path_);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) failWithErrno(errno, "write " + path_);
        platform::removeFile(destination);
        if (::rename(path_.c_str(), destination.c_str()) != 0) failWithErrno(errno, "write " + destination);
        path_.clear();
    }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

// Lets unique_ptr free the OpenSSL digest context on every exit path.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Runs on a pool thread. The sink passes each chunk through the digest before writing it, and
// returns false on a digest or write failure. Afterwards the failures are checked in a fixed
// order: write error, digest failure, oversize body, transport error, then non-2xx status. Only
// after all of them is the digest finished and compared.
void downloadToFile(const HttpSession& session, HttpRequest request, const std::string& expectedSha256,
                    const std::string& to) {
    PartialFile file(to);
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
    bool digestFailed = false;
    request.bodySink = [&](const char* data, size_t size) {
        if (EVP_DigestUpdate(digest.get(), data, size) != 1) {
            digestFailed = true;
            return false;
        }
        return file.write(data, size);
    };
    const HttpResult result = session.perform(request);
    if (file.error() != 0) failWithErrno(file.error(), "write " + to);
    if (digestFailed) throw Error("SHA-256 unavailable");
    if (result.tooLarge) throw Error("the package is larger than " + sizeText(request.maxBodyBytes));
    if (!result.replied && !result.error.empty()) throw Error(result.error);
    if (!result.replied || !isSuccess(result.status)) throw UpdaterError::downloadFailed();

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_DigestFinal_ex(digest.get(), md, &mdLength) != 1) throw Error("SHA-256 unavailable");
    // Lower-case hex, two digits per byte with the high nibble first. The expected digest is
    // lowered before the comparison, so an upper-case expected value still matches.
    static const char hex[] = "0123456789abcdef";
    std::string actual;
    for (unsigned int i = 0; i < mdLength; ++i) {
        actual.push_back(hex[md[i] >> 4]);
        actual.push_back(hex[md[i] & 15]);
    }
    if (asciiLower(expectedSha256) != actual) throw UpdaterError::shaMismatch(expectedSha256, actual);
    file.moveTo(to);
}

} // namespace

// The address from the caller loses one trailing slash, and an unusable one is logged and dropped.
// The backend.dat and apikey files in the data directory override the given values when they are
// readable, valid UTF-8, non-empty after trimming, and usable.
BackendClient::BackendClient(Strand strand, asio::thread_pool& blockingPool, std::string baseUrl, std::string apiKey,
                             BackendClientOptions options)
    : strand_(std::move(strand)), pool_(blockingPool), options_(std::move(options)), session_(options_.caFile),
      hosts_(strand_.get_inner_executor()), wanIpStrand_(asio::make_strand(strand_.get_inner_executor())) {
    if (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
    if (!baseUrl.empty() && !isUsableBaseUrl(baseUrl)) {
        logError("Ignored the server address of the settings file, which is not a valid https URL: " +
                 quotedForLog(baseUrl));
        baseUrl.clear();
    }
    baseUrl_ = std::move(baseUrl);
    // A key holding CR, LF or NUL is dropped rather than sent, which leaves an empty key.
    apiKey_ = isHeaderSafe(apiKey) ? std::move(apiKey) : std::string();

    // Every read failure, including a thrown exception, counts as no file, so a bad file never
    // stops construction.
    auto readTrimmed = [this](const char* name) -> std::optional<std::string> {
        try {
            auto content = platform::readFile(options_.dataDirectory + "/" + name);
            if (!content || !isValidUtf8(*content)) return std::nullopt;
            std::string trimmed(trimWhitespaceAndNewlines(*content));
            if (trimmed.empty()) return std::nullopt;
            return trimmed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // The file is trimmed but not normalised, so its content must already be a usable https URL.
    if (auto url = readTrimmed(kBackendFile)) {
        if (isUsableBaseUrl(*url))
            baseUrl_ = *url;
        else
            logError(std::string("Ignored the server address in ") + kBackendFile +
                     ", which is not a valid https URL: " + quotedForLog(*url));
    }
    if (auto key = readTrimmed(kApiKeyFile); key && isHeaderSafe(*key)) apiKey_ = *key;
}

// One locked copy, so a request never pairs the address of one setting with the key of another.
BackendClient::Snapshot BackendClient::snapshot() const {
    std::lock_guard lock(mutex_);
    return {baseUrl_, apiKey_, channel_};
}

std::string BackendClient::baseUrl() const {
    std::lock_guard lock(mutex_);
    return baseUrl_;
}

bool BackendClient::isConfigured() const { return !baseUrl().empty(); }

std::string BackendClient::currentApiKey() const {
    std::lock_guard lock(mutex_);
    return apiKey_;
}

// The directory is made with mode 0700 when needed, and the file is written atomically with mode
// 0600. Either failure throws; when ensureDirectory fails without setting errno, ENOTDIR is
// reported.
void BackendClient::persist(const std::string& name, const std::string& data) const {
    const std::string& dir = options_.dataDirectory;
    if (!platform::ensureDirectory(dir, 0700)) failWithErrno(errno != 0 ? errno : ENOTDIR, "create " + dir);
    platform::writeFileAtomic(dir + "/" + name, data, 0600);
}

std::string BackendClient::normalizeUrl(std::optional<std::string> input) {
    std::string s(trimWhitespaceAndNewlines(input ? *input : std::string()));
    if (s.empty()) return {};
    if (auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
    s.erase(0, std::min(s.find_first_not_of('/'), s.size()));
    if (auto cut = s.find_first_of("/?#"); cut != std::string::npos) s.resize(cut);
    s = std::string(trimSpaces(s));
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s.empty() ? std::string() : "https://" + s;
}

BackendClient::AddressCheck BackendClient::checkAddress(const std::optional<std::string>& text) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(text ? *text : std::string_view());
    if (trimmed.empty()) return AddressCheck::empty;
    if (holdsControlOrSpace(trimmed)) return AddressCheck::malformed;
    const std::string address = normalizeUrl(std::string(trimmed));
    if (address.empty()) return AddressCheck::empty;
    return isUsableBaseUrl(address) ? AddressCheck::usable : AddressCheck::malformed;
}

// Invalid input returns empty and touches neither the file nor baseUrl_. A write failure is
// rethrown as a system_error that keeps the original code and names the file, and baseUrl_ then
// stays unchanged. persistMutex_ keeps two setters from interleaving their write and adoption.
std::optional<std::string> BackendClient::setBaseUrl(std::optional<std::string> input) {
    if (checkAddress(input) != AddressCheck::usable) return std::nullopt;
    std::string address = normalizeUrl(std::move(input));
    std::lock_guard persisting(persistMutex_);
    // Written before it is adopted: an address that cannot be kept is not
    // taken, so the one in use is the one a restart brings back.
    try {
        persist(kBackendFile, address);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "Could not write " + options_.dataDirectory + "/" + kBackendFile);
    }
    {
        std::lock_guard lock(mutex_);
        baseUrl_ = address;
    }
    log("Backend URL set to " + escapedForLog(address) + " and persisted.");
    return address;
}

// "beta" in any case selects beta; every other value, and no value, selects stable.
void BackendClient::setChannel(std::optional<std::string> channel) {
    const bool beta = channel && asciiLower(*channel) == "beta";
    std::lock_guard lock(mutex_);
    channel_ = beta ? "beta" : "stable";
}

// An absent, empty or unchanged key is ignored. A new key is adopted and marked unsaved under
// mutex_ before the save, so requests use it even when the write fails; retryUnsavedApiKey tries
// again later.
void BackendClient::setApiKey(std::optional<std::string> key) {
    if (!key || key->empty()) return;
    std::lock_guard persisting(persistMutex_);
    {
        std::lock_guard lock(mutex_);
        if (*key == apiKey_) return;
        if (!isHeaderSafe(*key)) {
            logError("Refused rotated client API key from backend: it contains a line break or NUL character.");
            return;
        }
        apiKey_ = *key;
        apiKeyUnsaved_ = true;
    }
    // In use from now on, whether or not it can be kept yet.
    if (saveApiKey()) log("Adopted rotated client API key from backend.");
}

// Does nothing unless the last adopted key failed to save. persistMutex_ is held across the check
// and the save, so this cannot interleave with setApiKey.
void BackendClient::retryUnsavedApiKey() {
    std::lock_guard persisting(persistMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!apiKeyUnsaved_) return;
    }
    if (saveApiKey()) log("Persisted the rotated client API key.");
}

// Copies the key under mutex_ and writes it without holding that lock, so requests are not held up
// by the file write. Every caller holds persistMutex_.
bool BackendClient::saveApiKey() {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        key = apiKey_;
    }
    try {
        persist(kApiKeyFile, key);
    } catch (const std::exception& e) {
        // Told once for a run of failures: it is tried again before every
        // heartbeat until it succeeds.
        if (!apiKeyFailureTold_) logError(std::string("Could not persist rotated API key: ") + e.what());
        apiKeyFailureTold_ = true;
        return false;
    }
    std::lock_guard lock(mutex_);
    // A newer key that came meanwhile is written by its own call.
    if (apiKey_ == key) apiKeyUnsaved_ = false;
    apiKeyFailureTold_ = false;
    return true;
}

// Returns empty when no address is set, when no valid URL can be built, on a transport failure, on
// a non-2xx status, or when the reply is not a JSON object. An empty 2xx body gives an empty
// object. The transfer runs on pool_ with a copy of the request.
asio::awaitable<std::optional<BackendClient::Reply>> BackendClient::request(std::string method, std::string path,
                                                                            std::optional<ordered_json> body,
                                                                            std::chrono::milliseconds timeout,
                                                                            std::chrono::milliseconds whole) {
    const Snapshot state = snapshot();
    // No address configured: returns empty without logging, unlike an address that gives no valid
    // URL.
    if (state.baseUrl.empty()) co_return std::nullopt;
    HttpRequest req;
    req.url = state.baseUrl + path;
    if (!HttpSession::isValidUrl(req.url)) {
        log(method + " " + path + " failed: no valid URL can be made of the server address");
        co_return std::nullopt;
    }
    // Every method other than POST is sent as GET.
    req.method = method == "POST" ? HttpRequest::Method::post : HttpRequest::Method::get;
    req.headers = standardHeaders(state.apiKey);
    req.idleTimeout = timeout;
    req.totalTimeout = whole;
    if (body) req.body = encode(*body);

    // The request is copied into the job, but the session is reached through a pointer, so this
    // client must outlive the transfer.
    auto transfer = [session = &session_, req] { return session->perform(req); };
    const HttpResult result = co_await offload(pool_, std::move(transfer));
    if (!result.replied) {
        if (!result.error.empty()) log(method + " " + path + " failed: " + result.error);
        co_return std::nullopt;
    }
    if (!isSuccess(result.status)) {
        log("HTTP " + std::to_string(result.status) + " " + method + " " + path);
        co_return std::nullopt;
    }
    if (result.body.empty()) co_return json::object();
    ParsedJson reply = parseJsonText(result.body, kMaxReplyValues);
    // A reply that is no JSON object gives nothing, silently; one refused for
    // its nesting or its number of values alone is told, since it may come
    // with every request.
    if (reply.tooDeep) log(method + " " + path + " failed: the reply is " + reply.error);
    if (reply.tooMany) log(method + " " + path + " failed: the reply " + reply.error);
    if (!reply.value || !reply.value->is_object()) co_return std::nullopt;
    co_return std::move(reply.value);
}

// The idle and total limits are both the request time-out; the reply, and whether one came at all,
// is discarded.
asio::awaitable<void> BackendClient::dropReply(std::string method, std::string path, std::optional<ordered_json> body) {
    const auto limit = options_.timeouts.request;
    co_await request(std::move(method), std::move(path), std::move(body), limit, limit);
}

// Not a coroutine itself, so the retried key save runs when registerClient is called, not when the
// result is awaited. The host and user SIDs are sent empty, and an empty username falls back to
// the hostname.
asio::awaitable<std::optional<BackendClient::Reply>> BackendClient::registerClient(std::string clientId,
                                                                                   std::string hostname,
                                                                                   std::string username,
                                                                                   std::vector<std::string> profiles,
                                                                                   bool trayRunning) {
    ordered_json record;
    record["ClientKey"] = clientId;
    record["Hostname"] = hostname;
    record["HostSid"] = "";
    record["Username"] = username.empty() ? hostname : username;
    record["UserSid"] = "";
    record["Version"] = kClientVersion;
    record["TrayRunning"] = trayRunning;
    record["Profiles"] = profiles;
    record["Platform"] = "macos";
    const auto limit = options_.timeouts.request;
    // The heartbeat is where a key that could not be written is written at the latest.
    retryUnsavedApiKey();
    return onStrand(request("POST", "/api/clients/register", std::move(record), limit, limit));
}

asio::awaitable<std::optional<BackendClient::Reply>> BackendClient::poll(std::string clientId, bool trayRunning) {
    std::string path = "/api/clients/poll?clientKey=" + clientId + "&trayRunning=" + (trayRunning ? "true" : "false");
    const BackendTimeouts& t = options_.timeouts;
    // The whole transfer may run pollReplyMargin longer than the idle limit t.poll.
    return onStrand(request("GET", std::move(path), std::nullopt, t.poll, t.poll + t.pollReplyMargin));
}

// Fire and forget: dropReply sends with the request time-out and ignores the outcome.
asio::awaitable<void> BackendClient::notifyOffline(std::string clientId) {
    return onStrand(dropReply("POST", "/api/clients/offline?clientKey=" + clientId, std::nullopt));
}

asio::awaitable<void> BackendClient::logEvent(std::string clientId, std::string eventType, std::string username,
                                              std::string tunnelName, std::string lanIp, std::string wanIp) {
    ordered_json event;
    event["ClientKey"] = clientId;
    event["EventType"] = eventType;
    event["Username"] = username;
    event["TunnelName"] = tunnelName;
    event["LanIp"] = lanIp;
    event["WanIp"] = wanIp;
    return onStrand(dropReply("POST", "/api/clients/event", std::move(event)));
}

asio::awaitable<std::optional<BackendClient::Reply>> BackendClient::getPendingConfig(std::string clientId) {
    const auto limit = options_.timeouts.request;
    return onStrand(request("GET", "/api/clients/pending-config?clientKey=" + clientId, std::nullopt, limit, limit));
}

asio::awaitable<std::optional<BackendClient::Reply>> BackendClient::getVersion() {
    std::string path = "/api/version/macos";
    // Only the beta channel adds a query; stable sends the bare path.
    if (snapshot().channel == "beta") path += "?channel=beta";
    const auto limit = options_.timeouts.request;
    return onStrand(request("GET", std::move(path), std::nullopt, limit, limit));
}

// Unlike request, it sends a body that is already encoded, needs only a 2xx status and parses
// nothing; the idle and total limits are the same. A multipart boundary switches the Content-Type
// header, and otherwise the JSON headers are used.
asio::awaitable<bool> BackendClient::postForStatus(std::string path, std::optional<std::string> multipartBoundary,
                                                   std::optional<std::string> body,
                                                   std::chrono::milliseconds timeout) {
    const Snapshot state = snapshot();
    HttpRequest req;
    req.method = HttpRequest::Method::post;
    req.url = state.baseUrl + path;
    // Without a server address the target is a bare path and fails quietly.
    if (!HttpSession::isValidUrl(req.url)) {
        if (!state.baseUrl.empty()) log("POST " + path + " failed: no valid URL can be made of the server address");
        co_return false;
    }
    if (multipartBoundary)
        req.headers = {headerLine("X-Api-Key", state.apiKey), std::string("User-Agent: ") + kUserAgent,
                       "Content-Type: multipart/form-data; boundary=" + *multipartBoundary};
    else
        req.headers = standardHeaders(state.apiKey);
    req.body = std::move(body);
    req.idleTimeout = timeout;
    req.totalTimeout = timeout;
    auto transfer = [session = &session_, req] { return session->perform(req); };
    const HttpResult result = co_await offload(pool_, std::move(transfer));
    // Other transport failures pass in silence here; a server that floods
    // the reply is worth a line.
    if (result.tooLarge) log("POST " + path + " failed: " + result.error);
    co_return result.replied && isSuccess(result.status);
}

asio::awaitable<bool> BackendClient::confirmMfaEnrollment(std::string clientId, std::string code) {
    ordered_json confirmation;
    confirmation["ClientKey"] = clientId;
    confirmation["Code"] = code;
    return onStrand(postForStatus("/api/clients/mfa/enroll-confirm", std::nullopt, encode(confirmation),
                                  options_.timeouts.request));
}

asio::awaitable<bool> BackendClient::uploadLogs(std::string clientId, std::string gzData, std::string trigger) {
    std::string boundary = newBoundary();
    std::string body = multipartBody(boundary, clientId, trigger, gzData);
    // The same boundary string goes into the body and into its Content-Type header.
    return onStrand(postForStatus("/api/clients/logs", std::move(boundary), std::move(body), options_.timeouts.upload));
}

// A url starting with "http" is used as given, and any other is appended to the server address.
// https redirects are followed and the body is capped at maxPackageBytes. Hashing, writing and the
// move into place all happen on the pool thread in downloadToFile.
asio::awaitable<void> BackendClient::download(std::string url, std::string expectedSha256, std::string to) {
    HttpRequest req;
    req.url = url.rfind("http", 0) == 0 ? url : snapshot().baseUrl + url;
    if (!HttpSession::isValidUrl(req.url)) throw UpdaterError::badUrl(url);
    req.headers = {std::string("User-Agent: ") + kUserAgent};
    req.idleTimeout = options_.timeouts.download;
    req.totalTimeout = options_.timeouts.download;
    req.followHttpsRedirects = true;
    req.maxBodyBytes = options_.maxPackageBytes;
    auto transfer = [session = &session_, req, expectedSha256, to] {
        downloadToFile(*session, req, expectedSha256, to);
    };
    co_await offload(pool_, std::move(transfer));
}

asio::awaitable<void> BackendClient::downloadVerified(std::string url, std::string expectedSha256, std::string to) {
    return onStrand(download(std::move(url), std::move(expectedSha256), std::move(to)));
}

// One deadline from timeouts.wanIp covers the whole lookup. hosts_ first resolves a host name to
// an IPv4 address, the result is pinned with req.resolve, and only the time left is given to the
// transfer. Each failure shown here yields an empty string.
asio::awaitable<std::string> BackendClient::fetchWanIp() {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + options_.timeouts.wanIp;
    HttpRequest req;
    req.url = options_.echoUrl;
    req.headers = {std::string("User-Agent: ") + kUserAgent};
    req.followHttpsRedirects = true;
    req.ipv4Only = true;
    const std::optional<HttpSession::Target> target = HttpSession::targetOf(req.url);
    if (!target) co_return std::string();
    unsigned char literal[4];
    // Bracketed IPv6 literals and IPv4 literals skip the lookup.
    if (target->host.front() != '[' && ::inet_pton(AF_INET, target->host.c_str(), literal) != 1) {
        // libcurl's own lookup would run on a thread that outlives every
        // time-out and holds the transfer's end until the system resolver
        // gives up.
        const std::optional<std::string> address =
            co_await hosts_.resolve(target->host, HostLookup::Family::ipv4, deadline);
        if (!address) co_return std::string();
        // One entry in libcurl's HOST:PORT:ADDRESS form.
        req.resolve = {target->host + ":" + target->port + ":" + *address};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    // A lookup that used up the deadline ends here, without any transfer.
    if (left <= std::chrono::milliseconds(0)) co_return std::string();
    req.idleTimeout = left;
    req.totalTimeout = left;
    auto transfer = [session = &session_, req] { return session->perform(req); };
    const HttpResult result = co_await offload(wanIpTransfers_, std::move(transfer));
    if (!result.replied) co_return std::string();
    co_return std::string(trimWhitespaceAndNewlines(decodeUtf8Lossy(result.body)));
}

asio::awaitable<std::string> BackendClient::getWanIp() {
    // Runs fetchWanIp through wanIpLookup_ on wanIpStrand_, which is separate from strand_.
    return awaitOn(wanIpStrand_, wanIpLookup_.run(fetchWanIp()));
}

} // namespace tessaron
