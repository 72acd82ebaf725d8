#pragma once
// A scripted stand-in for the daemon on a private Unix socket: each accepted
// connection reads one framed request and then follows the next step of the
// script. Connections are served one at a time, in order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/IpcMessages.h"

namespace tessaron::test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class FakeDaemon {
public:
    struct Step {
        enum class Kind { reply, bytes, trickle, closeAfterRequest, closeAfterHeader, stall, respond };
        Kind kind;
        std::string data;                    // the reply's JSON, or raw bytes
        std::chrono::milliseconds gap{0};    // between trickled bytes
    };
    static Step reply(const PipeResponse& response) { return {Step::Kind::reply, response.toJson()}; }
    static Step ok(const std::string& dataJson) { return reply(PipeResponse::ok(dataJson)); }
    static Step ok() { return reply(PipeResponse::ok()); }
    static Step replyPayload(std::string json) { return {Step::Kind::reply, std::move(json)}; }
    // Sent exactly as given, no frame added.
    static Step bytes(std::string raw) { return {Step::Kind::bytes, std::move(raw)}; }
    // A framed reply sent one byte at a time, gap apart, until done or the client goes.
    static Step trickle(const PipeResponse& response, std::chrono::milliseconds gap) {
        return {Step::Kind::trickle, response.toJson(), gap};
    }
    static Step closeAfterRequest() { return {Step::Kind::closeAfterRequest, {}}; }
    // Reads only the request's length header, then closes with the rest unread.
    static Step closeAfterHeader() { return {Step::Kind::closeAfterHeader, {}}; }
    // Reads the request and never answers; ends when the client goes.
    static Step stall() { return {Step::Kind::stall, {}}; }

    // Chooses the step for a request once no scripted step is left.
    using Responder = std::function<Step(const PipeCommand&)>;

    explicit FakeDaemon(std::string socketPath);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    void script(Step step);
    // Without one, an unscripted request is refused.
    void setResponder(Responder responder);
    // The request payloads received so far, in order.
    std::vector<std::string> requests() const;
    // Waits until the connection has ended whose step was the n-th (from 1).
    void waitForServed(size_t count) const;

private:
    void serve();
    void handle(int fd, const Step& step);

    std::string path_;
    int listenFd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Step> steps_;
    Responder responder_;
    std::vector<std::string> requests_;
    size_t served_ = 0;
    int current_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tessaron::test
