#pragma once
// A management server for tests and the demo: real HTTPS on 127.0.0.1 with a
// CA and server certificate made for each run by the openssl tool. It serves
// the client API, the public-address echo ("/ip") and, on a listener of its
// own with a self-signed certificate, a VPN gateway's "/health". Every
// request is recorded, and any path can be scripted to stall, trickle, drop
// the connection or answer anything. A third listener ("raw", same
// certificate as the API) answers every request with 200 "{}" and records
// its header lines exactly as sent, in order and with empty values, which
// the HTTP parser behind the other two does not keep.
//
// Linked into tests as a class; tools/test-management-server/main.cpp wraps
// it as a program controlled over a loopback HTTP endpoint.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct ssl_ctx_st;

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace tessaron::testserver {

// What the API listener presents: a certificate from the run's CA for
// 127.0.0.1 and localhost, one from the CA for another name, or a
// self-signed one the CA never issued.
enum class Certificate { trusted, wrongName, untrusted };

struct ServerOptions {
    std::string directory;   // for the CA and certificates; empty: a new temporary one, removed at the end
    Certificate certificate = Certificate::trusted;
    // How long an unanswered poll is held before it gets the current status reply.
    std::chrono::milliseconds pollHold{std::chrono::seconds(55)};
    // Where the gateway's "/health" listens: an address, and the network
    // namespace (a name under /run/netns; empty: the caller's) that has it,
    // so that a test can serve it on a gateway's tunnel address.
    std::string gatewayHost = "127.0.0.1";
    std::string gatewayNetworkNamespace;
};

struct Behaviour {
    enum class Kind {
        respond, // status, headers and body as given
        stall,   // nothing at all for stallFor (zero: until released or the server stops), then the response
        trickle, // the response with its body sent one byte per interval
        reset,   // the connection dropped before any reply byte
        flood,   // a JSON object of floodBytes bytes, sent as fast as the client takes it
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds stallFor{0};
    int times = -1; // how many requests it answers before the path serves normally again; -1: all
    std::size_t floodBytes = 0;
    bool declareLength = true; // a flood with a Content-Length, or chunked without one

    static Behaviour respond(int status, std::string body, std::string contentType = "application/json");
    static Behaviour json(const nlohmann::json& value, int status = 200);
    static Behaviour stall(std::chrono::milliseconds duration = std::chrono::milliseconds(0));
    static Behaviour trickle(std::string body, std::chrono::milliseconds interval, int status = 200);
    static Behaviour reset();
    // A body of exactly bytes bytes (at least 10) that is one JSON object,
    // made up as it is sent, so its size costs the server nothing.
    static Behaviour flood(std::size_t bytes, bool declareLength);
    static Behaviour redirect(std::string location, int status = 302);
};

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
    std::optional<std::string> gunzipped; // for parts sent as application/gzip
};

struct RecordedRequest {
    std::string listener; // "api", "gateway" or "raw"
    std::string method;
    std::string target;   // path with query, as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent only on "raw"
    std::string body;
    std::vector<RecordedPart> parts; // multipart/form-data bodies, as parsed by the server

    std::optional<std::string> header(std::string_view name) const; // case-insensitive
    nlohmann::json toJson() const;
};

// What became of a flood: how much of it the connection took before the
// server was done with it, whole or cut off by the client.
struct FloodOutcome {
    std::string path;
    std::size_t size = 0;
    std::size_t sent = 0;
    bool ended = false;
};

class TestManagementServer {
public:
    explicit TestManagementServer(ServerOptions options = {});
    ~TestManagementServer();
    TestManagementServer(const TestManagementServer&) = delete;
    TestManagementServer& operator=(const TestManagementServer&) = delete;

    int port() const { return apiPort_; }
    int gatewayPort() const { return gatewayPort_; }
    int rawPort() const { return rawPort_; }
    std::string rawBaseUrl() const; // "https://127.0.0.1:" + rawPort
    std::string baseUrl() const;  // "https://127.0.0.1:" + port
    std::string echoUrl() const;  // baseUrl() + "/ip"
    std::string caFile() const { return directory_ + "/ca.crt"; }

    // Scripting. A path is matched without its query.
    void script(const std::string& path, Behaviour behaviour);
    void scriptGateway(Behaviour behaviour);
    void clearScripts();
    // Ends every stall now under way: each answers as if its time had come.
    void releaseStalls();

    // Answers: the next held (or next arriving) poll, register and, when a
    // poll is held for pollHold, the poll; the version reply per channel;
    // the pending profile; the echo text (default: the caller's address and
    // a line feed); files for download.
    void pushPollReply(Behaviour reply);
    void pushPollReply(const nlohmann::json& reply) { pushPollReply(Behaviour::json(reply)); }
    void setStatusReply(nlohmann::json reply);
    void setVersionReply(const std::string& channel, nlohmann::json reply);
    void setPendingConfig(nlohmann::json reply);
    void setEchoText(std::optional<std::string> text);
    void addFile(const std::string& path, std::string content, std::string contentType = "application/octet-stream");

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();
    std::vector<FloodOutcome> floods() const;
    // Waits until at least count polls are being held; false after timeout.
    bool waitForHeldPolls(std::size_t count, std::chrono::milliseconds timeout) const;

    // Releases everything held and stops both listeners. Idempotent.
    void stop();

private:
    void handle(const std::string& listener, const httplib::Request& req, httplib::Response& res);
    void serveApi(const httplib::Request& req, httplib::Response& res);
    void apply(Behaviour behaviour, const httplib::Request& req, httplib::Response& res);
    void flood(const Behaviour& behaviour, const std::string& path, httplib::Response& res);
    std::optional<Behaviour> takeScript(std::map<std::string, Behaviour>& scripts, const std::string& path);
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    // The same, ended early also by releaseStalls().
    bool stallUnlessStopped(std::chrono::milliseconds duration);
    void record(const std::string& listener, const httplib::Request& req);
    void bindGateway();
    void startRaw(const std::string& certificateName);
    void serveRaw();
    void serveRawConnection(int fd);

    ServerOptions options_;
    std::string directory_;
    bool ownDirectory_ = false;
    std::unique_ptr<httplib::Server> api_;
    std::unique_ptr<httplib::Server> gateway_;
    std::thread apiThread_;
    std::thread gatewayThread_;
    int apiPort_ = 0;
    int gatewayPort_ = 0;
    int rawPort_ = 0;
    int rawListenFd_ = -1;
    ::ssl_ctx_st* rawContext_ = nullptr;
    std::thread rawThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    unsigned stallReleases_ = 0;
    std::map<std::string, Behaviour> scripts_;
    std::map<std::string, Behaviour> gatewayScripts_;
    std::deque<Behaviour> pollReplies_;
    std::size_t heldPolls_ = 0;
    nlohmann::json statusReply_;
    std::map<std::string, nlohmann::json> versionReplies_;
    nlohmann::json pendingConfig_;
    std::optional<std::string> echoText_;
    std::map<std::string, std::pair<std::string, std::string>> files_;
    std::vector<RecordedRequest> requests_;
    std::vector<FloodOutcome> floods_;
};

} // namespace tessaron::testserver
