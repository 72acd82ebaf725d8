#pragma once
// Path updates from the kernel's routing socket, IPv4 and IPv6, of the
// network namespace the monitor was started in. The monitor keeps the path's
// state (links with their flags, addresses with their prefixes, routes) and
// reports only a change of it: a message that refreshes an address's
// lifetimes or repeats a route as it is is no change.
#include <poll.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/PathMonitor.h"

namespace tessaron::platform {

class RtnetlinkPathMonitor final : public PathMonitor {
public:
    using PollFunction = std::function<int(pollfd*, nfds_t, int)>;

    // logError gets a line when reading the routing socket fails (watching
    // then goes on on a new socket); it runs on the monitor's thread.
    explicit RtnetlinkPathMonitor(std::function<void(std::string_view)> logError, PollFunction poll = ::poll);
    ~RtnetlinkPathMonitor() override;
    RtnetlinkPathMonitor(const RtnetlinkPathMonitor&) = delete;
    RtnetlinkPathMonitor& operator=(const RtnetlinkPathMonitor&) = delete;

    void start(std::function<void()> onUpdate) override;
    void stop() override;

    // One entry per link, address and route, without lifetimes.
    using PathState = std::set<std::string>;

private:
    void run();
    // Opens and binds the notification socket; -1 with errno on failure.
    static int openSocket();
    // Reads every message waiting; false when reading failed.
    bool drain();
    // Takes the path's state anew; true when it differs from the last one.
    bool stateChanged();
    // Closes the socket after a failure and opens a new one, trying again
    // each second; false when stopped meanwhile.
    bool reopen(int error);
    bool stopRequested(int timeoutMs);

    std::function<void(std::string_view)> logError_;
    PollFunction poll_;
    std::function<void()> onUpdate_;
    PathState state_;
    int socket_ = -1;
    int wake_ = -1; // written by stop()
    std::thread thread_;
};

} // namespace tessaron::platform
