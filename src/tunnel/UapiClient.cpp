/*
 * Sends text requests to a wireguard-go control socket and reads its replies, one connection per
 * call. exchange refuses control characters, connects with a timeout, writes the whole request and
 * reads until the peer closes or a blank line ends the reply, then repairs the reply to valid
 * UTF-8. applyConfig treats a reply whose errno line is missing or not 0 as a refusal: it reports
 * a masked, shortened copy of request and reply and throws. latestHandshakeEpoch and isListening
 * turn failures into none or false instead.
 */
#include "tunnel/UapiClient.h"

#include "base/Log.h"
#include "platform/SocketTimeouts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

namespace tessaron {

namespace {

#ifdef MSG_NOSIGNAL
// With MSG_NOSIGNAL, a send to a closed connection fails with an errno instead of raising SIGPIPE;
// where the flag does not exist, SO_NOSIGPIPE is set on the socket in connectTo when that option
// is defined.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// Splits at line feeds and drops empty lines, so a reply's closing blank line yields nothing:
// "a\n\nb\n" gives "a" and "b".
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// from_chars takes a leading minus but no plus, so one plus is stripped here, and a digit must
// follow it: "+42" gives 42, while "+-1", "+" and "12x" give none.
template <typename T>
std::optional<T> readSigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The first "errno=" line decides: "errno=0" gives 0 and an unparsable value gives -1. A reply
// with no such line also gives -1, which applyConfig treats as a refusal.
int32_t parseErrno(std::string_view reply) {
    for (auto line : nonEmptyLines(reply)) {
        if (line.rfind("errno=", 0) != 0) continue;
        return readSigned<int32_t>(line.substr(6)).value_or(-1);
    }
    return -1;
}

// The request with every key masked: its lines joined by "\n" as the log
// shows them, and a value's own backslash or line break escaped so that it
// cannot pass for that join once the whole is escaped for the log line.
std::string redacted(std::string_view request) {
    std::string out;
    size_t start = 0;
    bool first = true;
    // Splits at every line feed, keeping empty lines, so "set=1\n\n" becomes "set=1", "", "" and
    // the join restores both trailing line feeds. A key line such as "private_key=abcd" becomes
    // "private_key=<redacted len=4>", with the length counted in bytes.
    for (;;) {
        size_t end = request.find('\n', start);
        std::string_view line = request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!first) out += '\n';
        first = false;
        bool masked = false;
        for (std::string_view prefix : {"private_key=", "public_key=", "preshared_key="}) {
            if (line.rfind(prefix, 0) == 0) {
                out.append(prefix).append("<redacted len=" + std::to_string(line.size() - prefix.size()) + ">");
                masked = true;
                break;
            }
        }
        if (!masked) out.append(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The byte count a lead byte announces. A continuation byte or an invalid lead counts as 1, so the
// caller always advances.
size_t sequenceLength(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

// The text escaped for a log line and cut at a character boundary (never
// inside an escape) so that it takes at most limit bytes there, followed by
// how many of its bytes are left out.
std::string cutForLog(std::string_view text, size_t limit) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // min keeps a sequence that is cut off by the end of the text within bounds. Each whole
        // escaped piece is tested against the limit, so an escape is either shown entirely or
        // dropped.
        const size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string piece = escapedForLog(text.substr(i, length));
        if (out.size() + piece.size() > limit) break;
        out += piece;
        i += length;
    }
    // The count is of raw input bytes: with a 1000-byte request shown up to byte 280, the tail
    // reports 720 more bytes.
    if (i < text.size()) out += "\u2026 (" + std::to_string(text.size() - i) + " more bytes)";
    return out;
}

// A refused request can be as wide as its profile; the line shows its start.
constexpr size_t requestShown = 300;
// The reply's share of the refusal line, in bytes of escaped text.
constexpr size_t replyShown = 100;

// Invalid UTF-8 sequences become U+FFFD.
std::string validUtf8(std::string_view in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // len 0 marks a stray continuation byte or a lead above the four-byte forms; such a byte
        // is replaced on its own.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
        if (ok && len > 1) {
            // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
            // 0x07 for four.
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms, values past U+10FFFF and surrogates. "\xC0\x80" decodes to
            // 0, which is below 0x80, and becomes two replacement characters, because a failure
            // advances only one byte and the lone 0x80 then fails too.
            ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A request may hold line feeds between its lines and nothing else below
// 0x20: a carriage return in a profile value would otherwise end a line for
// wireguard-go and let the value add lines of its own.
bool holdsControlCharacter(std::string_view request) {
    for (char ch : request) {
        auto c = static_cast<unsigned char>(ch);
        // DEL is refused as well as the bytes below 0x20.
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

class Socket {
public:
    // Owns the descriptor and closes it on every exit, throws included; the -1 of a failed connect
    // is held but never closed.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A connected socket, or the errno of the failing step.
int connectTo(const std::string& path, std::chrono::milliseconds timeout, int& error) {
    // addr is zeroed and the path must be shorter than sun_path, so the copied path always keeps a
    // terminating zero byte.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = ENAMETOOLONG; // never connect to a shortened path
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    // Where SO_NOSIGPIPE exists, the socket itself is kept from raising SIGPIPE. The close-on-exec
    // flag set just before keeps spawned processes from inheriting the socket.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // The timeouts are set before any exchange, so that they bound each send and recv of it.
    platform::setSocketTimeouts(fd, timeout);
    path.copy(addr.sun_path, path.size());
    // connect is given the full sockaddr_un size; the zero bytes after the path end it. On
    // failure, errno is saved before close can change it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// connectFailed keeps the errno of the failing step, protocolError carries 0, and operationFailed
// carries wireguard-go's own errno.
UapiError UapiError::connectFailed(const std::string& iface, int32_t errnoValue) {
    return UapiError(Kind::connectFailed, errnoValue,
                     "UAPI connect to " + iface + " failed (errno " + std::to_string(errnoValue) + ")");
}
UapiError UapiError::protocolError(const std::string& text) {
    return UapiError(Kind::protocolError, 0, "UAPI protocol error: " + text);
}
UapiError UapiError::operationFailed(int32_t errnoValue) {
    return UapiError(Kind::operationFailed, errnoValue,
                     "UAPI operation failed (errno " + std::to_string(errnoValue) + ")");
}

// With the default options and iface "wg0", this gives "/var/run/wireguard/wg0.sock".
std::string UapiClient::socketPath(const std::string& iface, const UapiOptions& options) {
    return options.socketDirectory + "/" + iface + ".sock";
}

std::string UapiClient::exchange(const std::string& iface, const std::string& request, const UapiOptions& options) {
    // Checked before connecting, so a request with a stray control character never reaches
    // wireguard-go.
    if (holdsControlCharacter(request)) throw UapiError::protocolError("request holds a control character");
    int error = 0;
    Socket sock(connectTo(socketPath(iface, options), options.ioTimeout, error));
    if (sock.fd() < 0) throw UapiError::connectFailed(iface, error);

    size_t sent = 0;
    // send may take only part of the request, so the loop resends the rest. A return of 0 or -1, a
    // send timeout included, ends with a protocol error.
    while (sent < request.size()) {
        ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, sendFlags);
        if (n <= 0) throw UapiError::protocolError("send failed (errno " + std::to_string(errno) + ")");
        sent += static_cast<size_t>(n);
    }

    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
        if (n < 0) throw UapiError::protocolError("recv failed (errno " + std::to_string(errno) + ")");
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
        // A reply ends with a blank line, so reading stops at "\n\n" without waiting for the peer
        // to close. A peer that closes first ends the loop with what arrived, and a recv timeout
        // throws.
        if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0) break;
    }
    // Invalid bytes become U+FFFD before any caller parses or logs the reply.
    return validUtf8(reply);
}

void UapiClient::applyConfig(const std::string& iface, const std::string& setRequest, const UapiOptions& options,
                             const RefusalLog& refused) {
    // Connect and protocol failures propagate from exchange as UapiError; only a reply carrying
    // errno 0 counts as success.
    const std::string reply = exchange(iface, setRequest, options);
    const int32_t err = parseErrno(reply);
    if (err == 0) return;
    // Keys are masked before the text is cut, so the values of the three key lines never reach the
    // line. The request gets 300 bytes and the reply 100.
    const std::string line = "UAPI set rejected (errno " + std::to_string(err) + ") on " + iface +
                             ". Request: " + cutForLog(redacted(setRequest), requestShown) +
                             " | Full response: " + cutForLog(reply, replyShown);
    if (refused)
        refused(line);
    else
        log(line);
    // Thrown even after the refusal has been reported, so the caller always sees the failure.
    throw UapiError::operationFailed(err);
}

std::optional<int64_t> UapiClient::latestHandshakeEpoch(const std::string& iface, const UapiOptions& options) {
    std::string reply;
    try {
        // Any UapiError, from connect through reading, becomes none; other exceptions pass
        // through.
        reply = exchange(iface, "get=1\n\n", options);
    } catch (const UapiError&) {
        return std::nullopt;
    }
    return latestHandshakeIn(reply);
}

// Each peer reports its own handshake second, and the largest wins: with 120 and 95 the result is
// 120. Unparsable values count as 0, and negative values never beat the starting 0.
int64_t UapiClient::latestHandshakeIn(std::string_view getReply) {
    int64_t latest = 0;
    constexpr std::string_view key = "last_handshake_time_sec=";
    for (auto line : nonEmptyLines(getReply)) {
        if (line.rfind(key, 0) != 0) continue;
        const int64_t value = readSigned<int64_t>(line.substr(key.size())).value_or(0);
        if (value > latest) latest = value;
    }
    return latest;
}

bool UapiClient::isListening(const std::string& iface, const UapiOptions& options) {
    int error = 0;
    // Connects and closes without sending anything. A refused or timed-out connect gives false.
    int fd = connectTo(socketPath(iface, options), options.ioTimeout, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace tessaron
