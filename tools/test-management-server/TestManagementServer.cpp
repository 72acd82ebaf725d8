/*
 * Runs an HTTPS test double for a management API. It makes a throwaway CA and certificates with
 * the openssl command line, then serves three listeners: an httplib "api" listener for the client
 * endpoints, an httplib "gateway" listener answering /health, and a hand-rolled TLS "raw" listener
 * that records one request per connection and answers {}. Every request is recorded under mutex_,
 * and tests steer replies by scripting per-path Behaviours, queueing poll replies and setting
 * canned JSON. A single condition variable, changed_, wakes everything that waits: new requests,
 * held polls, stall releases, queued poll replies, finished floods and stop().
 */
#include "TestManagementServer.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/ProcessRunner.h"

namespace tessaron::testserver {

namespace {

const char* const kOpenssl = "/usr/bin/openssl";
// httplib parses multipart bodies itself and keeps no raw bytes; the original
// type is parked here so the body arrives whole and can be recorded exactly.
const char* const kParkedContentType = "X-Test-Server-Content-Type";

// Each openssl run gets 60 s; a nonzero exit throws with the subcommand name and openssl's
// standard error.
void openssl(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = platform::runProcess(kOpenssl, args, options);
    if (result.exitStatus != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + result.errorOutput);
}

std::string randomSerial() {
    std::random_device rd;
    // Drawing from 1 upward keeps the serial nonzero, and the top of the range keeps it a positive
    // signed 64-bit value; the "0x" prefix makes openssl read it as hex.
    std::uniform_int_distribution<unsigned long long> dist(1, 0x7fffffffffffffffULL);
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", dist(rd));
    return text;
}

// Every key is a P-256 EC key; -nodes leaves it unencrypted so the servers can load it without a
// passphrase.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void makeCa(const std::string& dir) {
    openssl(concat(concat({"req", "-x509"}, kEcKey),
                   {"-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
                    "/CN=Tessaron Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"}));
}

void makeCaSigned(const std::string& dir, const std::string& name, const std::string& san) {
    const std::string base = dir + "/" + name;
    {
        std::ofstream ext(base + ".ext");
        ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    openssl(concat(concat({"req", "-new"}, kEcKey),
                   {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name}));
    openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key", "-set_serial",
             randomSerial(), "-days", "2", "-extfile", base + ".ext", "-out", base + ".crt"});
}

void makeSelfSigned(const std::string& dir, const std::string& name, const std::string& san) {
    // Same file names as makeCaSigned, but the leaf signs itself, so only clients that trust this
    // exact certificate accept it.
    const std::string base = dir + "/" + name;
    openssl(concat(concat({"req", "-x509"}, kEcKey),
                   {"-keyout", base + ".key", "-out", base + ".crt", "-days", "2", "-subj", "/CN=" + name, "-addext",
                    "subjectAltName=" + san}));
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::string> gunzip(const std::string& data) {
    z_stream zs{};
    // 16 + MAX_WBITS tells zlib to expect a gzip header and trailer instead of a raw zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    // Output comes out in 64 KiB slices, appending whatever each inflate call produced, until the
    // stream ends or an error stops it.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
        // A buffer error with no input left means the data ended before the gzip trailer, so the
        // loop stops and the result below is nullopt.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    // Only a complete stream counts; any bytes after the gzip trailer are ignored.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Takes the first "name=" in the header value; a quoted value runs to the next quote, anything
// else to the next ';'. "multipart/form-data; boundary=abc" with "boundary" gives "abc", and a
// missing parameter gives an empty string.
std::string parameter(const std::string& headerValue, const std::string& name) {
    const std::string key = name + "=";
    auto pos = headerValue.find(key);
    if (pos == std::string::npos) return {};
    auto value = headerValue.substr(pos + key.size());
    if (!value.empty() && value.front() == '"') {
        auto end = value.find('"', 1);
        return value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return value.substr(0, value.find(';'));
}

// A strict reader of multipart/form-data: anything off the expected shape
// yields no parts, which a test then notices.
std::vector<RecordedPart> parseMultipart(const std::string& body, const std::string& boundary) {
    std::vector<RecordedPart> parts;
    // The body must open with "--boundary\r\n"; each part is headers, a blank line, then content
    // up to "\r\n--boundary".
    if (boundary.empty()) return {};
    const std::string first = "--" + boundary + "\r\n";
    const std::string separator = "\r\n--" + boundary;
    if (body.compare(0, first.size(), first) != 0) return {};
    size_t pos = first.size();
    for (;;) {
        const auto headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos) return {};
        RecordedPart part;
        std::string headers = body.substr(pos, headersEnd - pos);
        size_t lineStart = 0;
        // The <= bound and the break below make the last header line, which has no CRLF of its
        // own, get handled as well.
        while (lineStart <= headers.size()) {
            auto lineEnd = headers.find("\r\n", lineStart);
            std::string line = headers.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                // Only one space after the colon is removed, so other whitespace stays in the
                // recorded value.
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (name == "content-disposition") {
                    part.name = parameter(value, "name");
                    part.filename = parameter(value, "filename");
                } else if (name == "content-type") {
                    part.contentType = value;
                }
            }
            if (lineEnd == std::string::npos) break;
            lineStart = lineEnd + 2;
        }
        const auto contentStart = headersEnd + 4;
        const auto contentEnd = body.find(separator, contentStart);
        if (contentEnd == std::string::npos) return {};
        part.content = body.substr(contentStart, contentEnd - contentStart);
        // Gzip parts are also inflated so tests can check the decompressed text; a failed inflate
        // leaves gunzipped empty.
        if (part.contentType == "application/gzip") part.gunzipped = gunzip(part.content);
        parts.push_back(std::move(part));
        pos = contentEnd + separator.size();
        // The closing "--\r\n" must end the body exactly; any epilogue after it, or anything but
        // CRLF between parts, rejects the whole body.
        if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
        if (body.compare(pos, 2, "\r\n") != 0) return {};
        pos += 2;
    }
}

// Bytes [offset, offset + count) of {"pad":"xx…x"} when the whole is size bytes long.
std::string floodPiece(std::size_t size, std::size_t offset, std::size_t count) {
    // Head and tail take 10 bytes between them, which is why Behaviour::flood refuses less. With
    // size 12 the whole is {"pad":"xx"}, and floodPiece(12, 6, 4) gives ":"xx", built a piece at a
    // time without ever holding the full body.
    static const std::string head = "{\"pad\":\"";
    static const std::string tail = "\"}";
    std::string piece(count, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = offset + i;
        if (at < head.size()) piece[i] = head[at];
        else if (at >= size - tail.size()) piece[i] = tail[at - (size - tail.size())];
    }
    return piece;
}

bool isPeerAddressHeader(const std::string& name) {
    // httplib adds these pseudo-headers for the connection's endpoints; they are kept out of
    // recordings so only headers the client sent are compared.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

Behaviour Behaviour::respond(int status, std::string body, std::string contentType) {
    Behaviour b;
    b.status = status;
    b.body = std::move(body);
    b.contentType = std::move(contentType);
    return b;
}

Behaviour Behaviour::json(const nlohmann::json& value, int status) { return respond(status, value.dump()); }

Behaviour Behaviour::stall(std::chrono::milliseconds duration) {
    Behaviour b;
    b.kind = Kind::stall;
    b.stallFor = duration;
    return b;
}

Behaviour Behaviour::trickle(std::string body, std::chrono::milliseconds interval, int status) {
    // The body is later sent one byte per interval by apply.
    Behaviour b = respond(status, std::move(body));
    b.kind = Kind::trickle;
    b.interval = interval;
    return b;
}

Behaviour Behaviour::reset() {
    Behaviour b;
    b.kind = Kind::reset;
    return b;
}

Behaviour Behaviour::flood(std::size_t bytes, bool declareLength) {
    // A size under 10 could not hold the head and tail that floodPiece writes, and size -
    // tail.size() could wrap around.
    if (bytes < 10) throw std::invalid_argument("a flood is at least 10 bytes");
    Behaviour b;
    b.kind = Kind::flood;
    b.floodBytes = bytes;
    b.declareLength = declareLength;
    return b;
}

Behaviour Behaviour::redirect(std::string location, int status) {
    // An empty text/plain body with a Location header; status is the redirect code the caller
    // chooses.
    Behaviour b = respond(status, "", "text/plain");
    b.headers.emplace_back("Location", std::move(location));
    return b;
}

// Header names are compared case-insensitively, and the first match wins when a header repeats.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(std::string(name));
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

// Headers become [name, value] pairs, keeping their order and any duplicates; "gunzipped" appears
// only for parts that inflated.
nlohmann::json RecordedRequest::toJson() const {
    nlohmann::json j;
    j["listener"] = listener;
    j["method"] = method;
    j["target"] = target;
    j["path"] = path;
    j["headers"] = nlohmann::json::array();
    for (const auto& [k, v] : headers) j["headers"].push_back({k, v});
    j["body"] = body;
    j["parts"] = nlohmann::json::array();
    for (const auto& p : parts) {
        nlohmann::json part = {{"name", p.name}, {"filename", p.filename}, {"contentType", p.contentType},
                               {"content", p.content}};
        if (p.gunzipped) part["gunzipped"] = *p.gunzipped;
        j["parts"].push_back(std::move(part));
    }
    return j;
}

TestManagementServer::TestManagementServer(ServerOptions options) : options_(std::move(options)) {
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    statusReply_ = {{"IsActive", true}};
    pendingConfig_ = nlohmann::json::object();

    directory_ = options_.directory;
    // Only a directory made here by mkdtemp is removed by the destructor; a caller-given directory
    // is kept with its certificates.
    if (directory_.empty()) {
        char tmpl[] = "/tmp/tessaron-test-server-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a directory for the certificates");
        directory_ = tmpl;
        ownDirectory_ = true;
    } else {
        std::filesystem::create_directories(directory_);
    }

    // The CA is made for every variant, so clients can trust ca.crt even when the API certificate
    // is the self-signed untrusted one.
    makeCa(directory_);
    std::string apiName;
    switch (options_.certificate) {
    case Certificate::trusted:
        apiName = "server";
        makeCaSigned(directory_, apiName, "IP:127.0.0.1,DNS:localhost");
        break;
    case Certificate::wrongName:
        apiName = "wrong-name";
        makeCaSigned(directory_, apiName, "DNS:wrong-name.invalid");
        break;
    case Certificate::untrusted:
        apiName = "untrusted";
        makeSelfSigned(directory_, apiName, "IP:127.0.0.1,DNS:localhost");
        break;
    }
    // The gateway certificate is always self-signed for a name no client dials.
    makeSelfSigned(directory_, "gateway", "DNS:gateway.invalid");

    auto makeServer = [this](const std::string& name, const std::string& listener) {
        const std::string cert = directory_ + "/" + name + ".crt";
        const std::string key = directory_ + "/" + name + ".key";
        auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!server->is_valid()) throw std::runtime_error("cannot load the certificate " + cert);
        // Stalls, trickles and held polls block a worker each while they wait, so the pool size
        // caps how many such requests can be pending at once.
        server->new_task_queue = [] { return new httplib::ThreadPool(32); };
        server->set_keep_alive_timeout(1);
        // A reply goes out in several writes; with Nagle's algorithm the
        // client's delayed acknowledgement would hold each one up by some
        // 40 ms, a delay no real server adds on loopback.
        server->set_tcp_nodelay(true);
        // Moves any multipart Content-Type into the parked header so httplib keeps the raw body;
        // the const_cast is needed because this hook only sees a const request. Unhandled lets
        // normal routing continue.
        server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            auto& r = const_cast<httplib::Request&>(req);
            auto it = r.headers.find("Content-Type");
            if (it != r.headers.end() && lower(it->second).rfind("multipart/", 0) == 0) {
                std::string original = it->second;
                r.headers.erase(it);
                r.headers.emplace("Content-Type", "application/octet-stream");
                r.headers.emplace(kParkedContentType, original);
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Each listener's handler carries its name, which picks the script map and goes into every
        // recording.
        auto handler = [this, listener](const httplib::Request& req, httplib::Response& res) {
            handle(listener, req, res);
        };
        // ".*" routes every GET and POST path to the same handler, so unknown paths are recorded
        // too before getting 404.
        server->Get(".*", handler);
        server->Post(".*", handler);
        return std::unique_ptr<httplib::Server>(std::move(server));
    };
    api_ = makeServer(apiName, "api");
    gateway_ = makeServer("gateway", "gateway");
    // A port of 0 or less means the bind failed, and the check after bindGateway turns either
    // failure into an exception.
    apiPort_ = api_->bind_to_any_port("127.0.0.1");
    bindGateway();
    if (apiPort_ <= 0 || gatewayPort_ <= 0) throw std::runtime_error("cannot bind the API and gateway listeners");
    apiThread_ = std::thread([this] { api_->listen_after_bind(); });
    gatewayThread_ = std::thread([this] { gateway_->listen_after_bind(); });
    // A stop before a listener runs would be lost and leave it running for good.
    while (!api_->is_running() || !gateway_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The raw listener presents the same certificate as the API listener.
    startRaw(apiName);
}

TestManagementServer::~TestManagementServer() {
    stop();
    if (ownDirectory_) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

void TestManagementServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set and broadcast before the servers stop, so handlers waiting in polls,
        // stalls or trickles return and the server threads can be joined.
        stopping_ = true;
    }
    changed_.notify_all();
    if (api_) api_->stop();
    if (gateway_) gateway_->stop();
    // shutdown makes the blocked accept4 in serveRaw fail, which ends that thread.
    if (rawListenFd_ >= 0) ::shutdown(rawListenFd_, SHUT_RDWR); // wakes the accept below
    if (apiThread_.joinable()) apiThread_.join();
    if (gatewayThread_.joinable()) gatewayThread_.join();
    if (rawThread_.joinable()) rawThread_.join();
    // The descriptor and the TLS context are reset after release, so a second call, such as the
    // one from the destructor, skips them.
    if (rawListenFd_ >= 0) {
        ::close(rawListenFd_);
        rawListenFd_ = -1;
    }
    if (rawContext_) {
        SSL_CTX_free(rawContext_);
        rawContext_ = nullptr;
    }
}

void TestManagementServer::startRaw(const std::string& certificateName) {
    rawContext_ = SSL_CTX_new(TLS_server_method());
    if (!rawContext_) throw std::runtime_error("cannot create a TLS context");
    // Handshakes below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(rawContext_, TLS1_2_VERSION);
    const std::string cert = directory_ + "/" + certificateName + ".crt";
    const std::string key = directory_ + "/" + certificateName + ".key";
    if (SSL_CTX_use_certificate_chain_file(rawContext_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(rawContext_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the certificate " + cert);

    // The address leaves the port at zero, so the kernel picks a free one; getsockname reads it
    // back into rawPort_.
    rawListenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (rawListenFd_ < 0 || ::bind(rawListenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(rawListenFd_, 16) != 0 ||
        ::getsockname(rawListenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind the raw listener to 127.0.0.1");
    rawPort_ = ntohs(address.sin_port);
    rawThread_ = std::thread([this] { serveRaw(); });
}

void TestManagementServer::serveRaw() {
    // Connections are served one at a time on this thread; a connection still waiting in the
    // 16-slot backlog waits its turn.
    for (;;) {
        const int fd = ::accept4(rawListenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return; // shut down by stop()
        }
        {
            std::lock_guard lock(mutex_);
            // A connection accepted just as stop() begins is closed unserved.
            if (stopping_) {
                ::close(fd);
                return;
            }
        }
        serveRawConnection(fd);
        ::close(fd);
    }
}

void TestManagementServer::serveRawConnection(int fd) {
    // The 10 s send and receive limits bound how long one client can hold the only raw thread.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(rawContext_);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    std::string data;
    auto readMore = [&] {
        char buffer[16384];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        return true;
    };
    if (SSL_accept(ssl) == 1) {
        size_t headEnd;
        // Reads until the blank line after the headers; if the peer closes or times out first,
        // nothing is recorded and no reply is sent.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
            if (!readMore()) break;
        if (headEnd != std::string::npos) {
            RecordedRequest r;
            r.listener = "raw";
            const std::string head = data.substr(0, headEnd);
            size_t lineEnd = head.find("\r\n");
            // "POST /api/x?y=1 HTTP/1.1" gives method POST, target "/api/x?y=1" (between the first
            // and last space) and path "/api/x".
            const std::string requestLine = head.substr(0, lineEnd);
            r.method = requestLine.substr(0, requestLine.find(' '));
            const auto targetStart = requestLine.find(' ') + 1;
            r.target = requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart);
            r.path = r.target.substr(0, r.target.find('?'));
            size_t contentLength = 0;
            while (lineEnd != std::string::npos) {
                const size_t start = lineEnd + 2;
                lineEnd = head.find("\r\n", start);
                const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                const auto colon = line.find(':');
                // A line without a colon is skipped; when it was the last line, lineEnd is npos
                // and the loop then ends.
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                // Leading spaces and tabs are trimmed from the value; an all-blank value becomes
                // empty.
                value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
                r.headers.emplace_back(line.substr(0, colon), value);
                if (lower(line.substr(0, colon)) == "content-length") contentLength = std::stoul(value);
            }
            // Reads until Content-Length bytes follow the head; if reading stops early, substr
            // records the shorter body.
            while (data.size() < headEnd + 4 + contentLength)
                if (!readMore()) break;
            r.body = data.substr(headEnd + 4, contentLength);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(r));
            }
            changed_.notify_all();
            // The reply is the same for every path and closes the connection, matching the one
            // request per connection read here.
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        }
        // Sends close_notify only after a successful handshake; a failed handshake goes straight
        // to SSL_free.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

std::string TestManagementServer::rawBaseUrl() const { return "https://127.0.0.1:" + std::to_string(rawPort_); }

std::string TestManagementServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(apiPort_); }
// /ip is answered by serveApi, which echoes the client address unless setEchoText set a text.
std::string TestManagementServer::echoUrl() const { return baseUrl() + "/ip"; }

void TestManagementServer::script(const std::string& path, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    // A new script replaces any earlier one for the same path, along with its remaining count.
    scripts_[path] = std::move(behaviour);
}

void TestManagementServer::scriptGateway(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    // Only /health is scriptable on the gateway listener, because handle looks up gateway scripts
    // by request path.
    gatewayScripts_["/health"] = std::move(behaviour);
}

void TestManagementServer::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    gatewayScripts_.clear();
}

void TestManagementServer::pushPollReply(Behaviour reply) {
    {
        std::lock_guard lock(mutex_);
        pollReplies_.push_back(std::move(reply));
    }
    // Waking changed_ lets a poll already held in serveApi take this reply at once.
    changed_.notify_all();
}

void TestManagementServer::setStatusReply(nlohmann::json reply) {
    std::lock_guard lock(mutex_);
    statusReply_ = std::move(reply);
}

void TestManagementServer::setVersionReply(const std::string& channel, nlohmann::json reply) {
    std::lock_guard lock(mutex_);
    versionReplies_[channel] = std::move(reply);
}

void TestManagementServer::setPendingConfig(nlohmann::json reply) {
    std::lock_guard lock(mutex_);
    pendingConfig_ = std::move(reply);
}

void TestManagementServer::setEchoText(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    echoText_ = std::move(text);
}

void TestManagementServer::addFile(const std::string& path, std::string content, std::string contentType) {
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(content), std::move(contentType)};
}

std::vector<RecordedRequest> TestManagementServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can read it without holding the lock while handlers keep
    // appending.
    return requests_;
}

std::vector<RecordedRequest> TestManagementServer::requestsTo(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

std::vector<FloodOutcome> TestManagementServer::floods() const {
    std::lock_guard lock(mutex_);
    return floods_;
}

void TestManagementServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool TestManagementServer::waitForHeldPolls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Becomes true as soon as at least count polls are held at once; false means the timeout
    // passed first.
    return changed_.wait_for(lock, timeout, [&] { return heldPolls_ >= count; });
}

void TestManagementServer::record(const std::string& listener, const httplib::Request& req) {
    RecordedRequest r;
    r.listener = listener;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    // A non-empty parked value means the pre-routing handler rewrote this request's Content-Type.
    const std::string parked = req.get_header_value(kParkedContentType);
    for (const auto& [name, value] : req.headers) {
        if (isPeerAddressHeader(name) || name == kParkedContentType) continue;
        // The recording shows the client's original multipart type under the original header name,
        // and the parked header itself is left out.
        if (!parked.empty() && lower(name) == "content-type")
            r.headers.emplace_back(name, parked);
        else
            r.headers.emplace_back(name, value);
    }
    r.body = req.body;
    // The boundary comes from the original type, so a malformed or missing one yields an empty
    // parts list.
    if (!parked.empty()) r.parts = parseMultipart(req.body, parameter(parked, "boundary"));
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    }
    changed_.notify_all();
}

std::optional<Behaviour> TestManagementServer::takeScript(std::map<std::string, Behaviour>& scripts,
                                                          const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = scripts.find(path);
    if (it == scripts.end()) return std::nullopt;
    Behaviour b = it->second;
    // A positive times counts down and removes the script when it hits zero; times = 2 serves
    // twice and then falls back to the default. Zero or less keeps the script until it is replaced
    // or cleared.
    if (it->second.times > 0 && --it->second.times == 0) scripts.erase(it);
    return b;
}

void TestManagementServer::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        // A counter instead of a flag: every stall that began before this call sees a changed
        // value and ends, while stalls that begin later wait for the next release.
        ++stallReleases_;
    }
    changed_.notify_all();
}

bool TestManagementServer::stallUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const unsigned release = stallReleases_;
    const auto ended = [&] { return stopping_ || stallReleases_ != release; };
    // A duration of zero or less waits until a release or stop; otherwise the wait also ends when
    // the duration passes. False tells the caller the server is stopping.
    if (duration.count() <= 0)
        changed_.wait(lock, ended);
    else
        changed_.wait_for(lock, duration, ended);
    return !stopping_;
}

bool TestManagementServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // Only stop() ends this wait early; a duration of zero or less would wait for nothing but
    // stop().
    if (duration.count() <= 0)
        changed_.wait(lock, [this] { return stopping_; });
    else
        changed_.wait_for(lock, duration, [this] { return stopping_; });
    return !stopping_;
}

void TestManagementServer::bindGateway() {
    // Without a namespace the gateway listener binds in the caller's network namespace like the
    // API listener.
    if (options_.gatewayNetworkNamespace.empty()) {
        gatewayPort_ = gateway_->bind_to_any_port(options_.gatewayHost);
        return;
    }
    // A socket belongs to the namespace of the thread that creates it; a
    // thread of its own enters the other one and leaves the caller's alone.
    std::thread binder([this] {
        // If the namespace cannot be opened or entered, gatewayPort_ is left untouched and the
        // constructor's port check decides.
        const int ns = ::open(("/run/netns/" + options_.gatewayNetworkNamespace).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        // The bound socket stays in that namespace after the thread ends, so listen_after_bind on
        // another thread still serves there.
        if (::setns(ns, CLONE_NEWNET) == 0) gatewayPort_ = gateway_->bind_to_any_port(options_.gatewayHost);
        ::close(ns);
    });
    binder.join();
}

void TestManagementServer::handle(const std::string& listener, const httplib::Request& req, httplib::Response& res) {
    // Recording comes first, so scripted, default and unknown-path requests all show up in
    // requests().
    record(listener, req);
    auto& scripts = listener == "gateway" ? gatewayScripts_ : scripts_;
    if (auto scripted = takeScript(scripts, req.path)) {
        apply(std::move(*scripted), req, res);
        return;
    }
    // An unscripted gateway request gets "ok" only at /health and 404 everywhere else.
    if (listener == "gateway") {
        if (req.path == "/health")
            res.set_content("ok", "text/plain");
        else
            res.status = 404;
        return;
    }
    serveApi(req, res);
}

void TestManagementServer::apply(Behaviour b, const httplib::Request& req, httplib::Response& res) {
    switch (b.kind) {
    case Behaviour::Kind::reset: {
        // Zero linger makes the eventual close abort the connection with a reset, and the shutdown
        // means the 500 set below never reaches the client.
        const int fd = SSL_get_fd(req.ssl);
        if (fd >= 0) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::shutdown(fd, SHUT_RDWR);
        }
        res.status = 500;
        return;
    }
    case Behaviour::Kind::stall:
        // After the stall the scripted reply goes out as for respond; a stop during the stall
        // answers 503 instead.
        if (!stallUnlessStopped(b.stallFor)) {
            res.status = 503;
            return;
        }
        break;
    case Behaviour::Kind::respond:
    case Behaviour::Kind::trickle:
    case Behaviour::Kind::flood:
        break;
    }
    // Status and extra headers apply to every kind that reaches here, including flood and trickle.
    res.status = b.status;
    for (const auto& [name, value] : b.headers) res.set_header(name, value);
    if (b.kind == Behaviour::Kind::flood) {
        flood(b, req.path, res);
        return;
    }
    // An empty trickle body goes out at once through set_content below.
    if (b.kind == Behaviour::Kind::trickle && !b.body.empty()) {
        auto body = std::make_shared<std::string>(std::move(b.body));
        const auto interval = b.interval;
        // httplib asks for data at a growing offset, and each call sends one byte after the
        // interval; "abc" with 100 ms takes about 300 ms, and a stop cuts the reply short.
        res.set_content_provider(body->size(), b.contentType,
                                 [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (!sleepUnlessStopped(interval)) return false;
                                     return sink.write(body->data() + offset, 1);
                                 });
        return;
    }
    res.set_content(b.body, b.contentType);
}

void TestManagementServer::flood(const Behaviour& b, const std::string& path, httplib::Response& res) {
    // The outcome is registered before any byte is sent; floods_ is only appended to here, so
    // index stays valid for the callbacks below.
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = floods_.size();
        floods_.push_back({path, b.floodBytes, 0, false});
    }
    const std::size_t size = b.floodBytes;
    auto provider = [this, index, size](std::size_t offset, httplib::DataSink& sink) {
        // Signals the end at the full size; chunked replies need done() to finish.
        if (offset >= size) {
            sink.done();
            return true;
        }
        // Pieces are at most 64 KiB, so 150000 bytes go out as 65536, 65536 and 18928, and sent is
        // updated only after a write succeeds.
        const std::string piece = floodPiece(size, offset, std::min<std::size_t>(64 * 1024, size - offset));
        if (!sink.write(piece.data(), piece.size())) return false;
        std::lock_guard lock(mutex_);
        floods_[index].sent = offset + piece.size();
        return true;
    };
    // The response is released once the server is done with the connection's
    // reply, whether it went out whole or the client went away.
    auto released = [this, index](bool) {
        std::lock_guard lock(mutex_);
        floods_[index].ended = true;
        changed_.notify_all();
    };
    // declareLength picks a Content-Length reply over chunked transfer; both report through the
    // same provider and release callback.
    if (b.declareLength)
        res.set_content_provider(
            size, b.contentType,
            [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provider(offset, sink); },
            released);
    else
        res.set_chunked_content_provider(b.contentType, provider, released);
}

void TestManagementServer::serveApi(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const bool post = req.method == "POST";
    auto answerJson = [&res](const nlohmann::json& value) { res.set_content(value.dump(), "application/json"); };

    // Registration answers with the current status reply.
    if (post && path == "/api/clients/register") {
        std::lock_guard lock(mutex_);
        answerJson(statusReply_);
    } else if (!post && path == "/api/clients/poll") {
        std::unique_lock lock(mutex_);
        // The held count lets waitForHeldPolls see that a client is parked in a long poll before a
        // test queues a reply.
        ++heldPolls_;
        changed_.notify_all();
        // Waits up to pollHold for a queued reply or stop; with neither, the poll answers the
        // status reply.
        changed_.wait_for(lock, options_.pollHold, [this] { return stopping_ || !pollReplies_.empty(); });
        --heldPolls_;
        if (!pollReplies_.empty()) {
            Behaviour reply = std::move(pollReplies_.front());
            pollReplies_.pop_front();
            // The lock is released before apply because a stall or trickle inside it locks mutex_
            // again.
            lock.unlock();
            apply(std::move(reply), req, res);
        } else if (stopping_) {
            res.status = 503;
        } else {
            answerJson(statusReply_);
        }
    } else if (post && (path == "/api/clients/event" || path == "/api/clients/offline" ||
                        path == "/api/clients/mfa/enroll-confirm" || path == "/api/clients/logs")) {
        // These POST endpoints are only acknowledged with {}; their bodies reach tests through the
        // recordings alone.
        answerJson(nlohmann::json::object());
    } else if (!post && path == "/api/clients/pending-config") {
        std::lock_guard lock(mutex_);
        answerJson(pendingConfig_);
    } else if (!post && path == "/api/version/macos") {
        // Any channel other than "beta" counts as stable; a channel without a set reply gets the
        // built-in version object.
        const std::string channel = req.get_param_value("channel") == "beta" ? "beta" : "stable";
        std::lock_guard lock(mutex_);
        auto it = versionReplies_.find(channel);
        answerJson(it != versionReplies_.end() ? it->second : nlohmann::json{{"version", "1.11.16"}});
    } else if (!post && path == "/ip") {
        std::lock_guard lock(mutex_);
        // Without an echo text the reply is the peer address httplib reports, followed by a
        // newline.
        res.set_content(echoText_ ? *echoText_ : req.remote_addr + "\n", "text/plain");
    } else {
        std::unique_lock lock(mutex_);
        auto it = files_.find(path);
        // Files are served only to GET; a POST to a file path, or any unknown path, gets 404 "not
        // found".
        if (!post && it != files_.end()) {
            res.set_content(it->second.first, it->second.second);
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    }
}

} // namespace tessaron::testserver
