/*
 * Runs blocking HTTPS transfers with libcurl and checks URLs with libcurl's URL parser. perform
 * creates a fresh easy handle per call and points the body, header and progress callbacks at a
 * Transfer record on its stack. That record tracks when data last moved, how many body bytes were
 * taken and why the transfer was stopped. The idle time-out is enforced from the progress
 * callback. The body cap is enforced both on the announced length and on each chunk. After
 * curl_easy_perform the outcome becomes an HttpResult holding either an HTTP status or one error
 * text. Beyond caFile_, the sessions share only the one-time global initialisation.
 */
#include "backend/HttpSession.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessaron {

namespace {

using Clock = std::chrono::steady_clock;

void initialiseCurl() {
    // curl_global_init is not thread-safe, so call_once keeps sessions constructed on different
    // threads from running it twice.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Exists for one perform call, and the callbacks reach it through their user pointer. lastActivity
// moves on body data, on headers and on upload progress.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResult* result = nullptr;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t uploaded = 0;
    std::size_t received = 0; // body bytes taken so far
    bool timedOut = false;
    bool tooLarge = false;
};

std::string tooLargeText(std::size_t limit) { return "The reply is larger than " + sizeText(limit) + "."; }

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->lastActivity = Clock::now();
    // Refused before it is kept, so the body never grows past the limit.
    if (n > t->request->maxBodyBytes - t->received) {
        t->tooLarge = true;
        // Returning a count other than n makes libcurl end the transfer, and tooLarge tells
        // perform why.
        return 0;
    }
    t->received += n;
    if (t->request->bodySink) {
        if (!t->request->bodySink(data, n)) return 0; // makes libcurl fail with a write error
    } else {
        t->result->body.append(data, n);
    }
    return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
    // Header lines count as activity, so a server that answers slowly with headers is not ended as
    // idle.
    static_cast<Transfer*>(user)->lastActivity = Clock::now();
    return size * count;
}

// libcurl calls this at least about once a second, also while nothing moves,
// which is what lets an idle connection be ended where no total time cap
// would end it soon (the long poll, the package download).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    // Only upload progress is compared here, because onBody already stamps download activity.
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->lastActivity = now;
    }
    if (now - t->lastActivity >= t->request->idleTimeout) {
        t->timedOut = true;
        // A nonzero return aborts the transfer with a callback error, so timedOut is what lets
        // perform report a time-out instead.
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t(1) << 20;
    // 512 << 20 gives "512 MiB", 524289 gives "524289 bytes" and 0 gives "0 bytes".
    return bytes % mebibyte == 0 && bytes > 0 ? std::to_string(bytes / mebibyte) + " MiB"
                                              : std::to_string(bytes) + " bytes";
}

HttpSession::HttpSession(std::string caFile) : caFile_(std::move(caFile)) { initialiseCurl(); }

// Only checks that the text parses as a URL; any scheme passes.
bool HttpSession::isValidUrl(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}

bool HttpSession::isHttpsUrlWithHost(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    };
    return part(CURLUPART_SCHEME) == "https" && !part(CURLUPART_HOST).empty();
}

std::optional<HttpSession::Target> HttpSession::targetOf(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        std::optional<std::string> out;
        if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    };
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port) return std::nullopt;
    return Target{std::move(*host), std::move(*port)};
}

HttpResult HttpSession::perform(const HttpRequest& request) const {
    HttpResult result;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        result.error = "could not create a transfer";
        return result;
    }
    CURL* h = handle.get();
    Transfer transfer;
    transfer.request = &request;
    transfer.result = &result;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Stops libcurl from using signals for its time-outs, which a multithreaded process needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Every transfer is HTTPS, redirects included, at TLS 1.2 or later.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Redirects are followed only when the request asks for it, at most ten of them, and each one
    // is still restricted to https.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followHttpsRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verifyPeer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verifyPeer ? 2L : 0L);
    // Without verification the CA file is not set at all. With an empty caFile_, libcurl keeps its
    // default trust store.
    if (!caFile_.empty() && request.verifyPeer) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    // No proxy from the environment: the daemon's traffic goes where it is addressed.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_slist* pinned = nullptr;
    for (const auto& item : request.resolve) pinned = curl_slist_append(pinned, item.c_str());
    // Each entry pins a host and port to an address. The list is freed only after the transfer,
    // because libcurl uses it during curl_easy_perform.
    std::unique_ptr<curl_slist, SlistDeleter> resolved(pinned);
    if (resolved) curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());

    const auto idleMs = static_cast<long>(request.idleTimeout.count());
    // The idle time-out also bounds connecting. The floor of 1 ms is there because 0 would mean
    // libcurl's own default.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, idleMs > 0 ? idleMs : 1L);
    // With no total time-out set, only the idle check in onProgress ends a transfer that never
    // finishes.
    if (request.totalTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
    // An announced length above the limit ends the transfer before its body.
    if (request.maxBodyBytes > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    if (request.method == HttpRequest::Method::post) {
        // libcurl reads the body from this buffer while the transfer runs.
        static const std::string noBody;
        const std::string& body = request.body ? *request.body : noBody;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    curl_slist* raw = nullptr;
    for (const auto& line : request.headers) raw = curl_slist_append(raw, line.c_str());
    // A large body must not wait for a 100-continue that the server may never send.
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    // CURLE_OK also covers error statuses such as 404, so callers have to check status. A status
    // of 0 means no HTTP reply was read.
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        result.replied = status != 0;
        result.status = status;
        return result;
    }
    // On any failure the partial body is discarded and its memory released. The error text is
    // chosen in this order: over the size limit, then time-out, then libcurl's detailed message,
    // then the generic text for the code.
    result.body.clear();
    result.body.shrink_to_fit();
    result.tooLarge = transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
    if (result.tooLarge)
        result.error = tooLargeText(request.maxBodyBytes);
    else if (transfer.timedOut || code == CURLE_OPERATION_TIMEDOUT)
        result.error = "The request timed out.";
    else if (errorText[0] != '\0')
        result.error = errorText;
    else
        result.error = curl_easy_strerror(code);
    return result;
}

} // namespace tessaron
