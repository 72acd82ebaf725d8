#pragma once
// The HTTPS transport of the management-server client, the public-address
// lookup, the package download and the gateway probe: libcurl, one easy handle
// per request, so transfers on different threads share nothing.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaron {

// The most of a reply body a request keeps in memory: far above anything a
// management server sends, far below what would hurt the daemon.
inline constexpr std::size_t kMaxReplyBytes = std::size_t(4) << 20;

// "4 MiB" for a whole number of mebibytes, else "1234 bytes".
std::string sizeText(std::size_t bytes);

struct HttpRequest {
    enum class Method { get, post };
    Method method = Method::get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines, sent in this order
    std::optional<std::string> body;   // POST only; none sends an empty body
    // The request fails when no data has moved in either direction for this
    // long; a slow transfer that keeps moving is not cut off by it.
    std::chrono::milliseconds idleTimeout{15000};
    // The most the whole request may take, however steadily its reply
    // arrives; zero: no such limit.
    std::chrono::milliseconds totalTimeout{0};
    // A reply body longer than this ends the request, before any of it is
    // read when its announced length already says so; collected or handed
    // to bodySink alike.
    std::size_t maxBodyBytes = kMaxReplyBytes;
    bool followHttpsRedirects = false; // API requests never follow redirects
    bool verifyPeer = true;            // certificate chain and host name
    bool ipv4Only = false;
    // "host:port:address" items: the host is reached at that address and not
    // looked up by the transfer (its certificate is still checked against
    // the host's name).
    std::vector<std::string> resolve;
    // When set, the reply body is handed here piece by piece instead of being
    // collected; returning false aborts the transfer.
    std::function<bool(const char* data, std::size_t size)> bodySink;
};

struct HttpResult {
    bool replied = false; // an HTTP reply came back; otherwise error says why
    bool tooLarge = false; // the reply body passed maxBodyBytes
    long status = 0;
    std::string body;
    std::string error;
};

class HttpSession {
public:
    // caFile: the trust anchors in PEM; empty uses the system's store.
    explicit HttpSession(std::string caFile = {});

    // Blocking; safe to call from several threads at once.
    HttpResult perform(const HttpRequest& request) const;

    // An absolute URL (scheme and host) that libcurl's parser accepts.
    static bool isValidUrl(const std::string& url);
    // An absolute https URL with a non-empty host that libcurl's parser accepts.
    static bool isHttpsUrlWithHost(const std::string& url);
    // The host of an absolute URL as libcurl reads it (an IPv6 literal in
    // brackets) and its port, the scheme's when none is written.
    struct Target {
        std::string host;
        std::string port;
    };
    static std::optional<Target> targetOf(const std::string& url);

private:
    std::string caFile_;
};

} // namespace tessaron
