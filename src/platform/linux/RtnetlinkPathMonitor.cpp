/*
 * Watches the routing socket only as a wake-up signal. It never parses notifications. After each
 * batch it drains them and takes a full dump of links, addresses and routes on a separate socket,
 * renders each object as a string in a set, and calls onUpdate only when the set differs from the
 * stored one. start() binds, takes the first state and starts the thread; stop() signals the
 * eventfd, joins, then closes both descriptors. A read failure logs a line and reopens the socket,
 * retrying each second until stopped.
 */
#include "platform/linux/RtnetlinkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/ThreadName.h"

namespace tessaron::platform {

namespace {

// Two lowercase digits per byte, high half first: bytes 0x0a 0xff become "0aff".
std::string hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The attribute's payload as hex, or "-" when absent.
std::string attribute(const rtattr* first, int length, unsigned short type) {
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == type) return hex(RTA_DATA(a), RTA_PAYLOAD(a));
    return "-";
}

// strnlen bounds the name by the payload, so a name without a terminator is not read past.
std::string linkName(const rtattr* first, int length) {
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == IFLA_IFNAME) {
            const auto* name = static_cast<const char*>(RTA_DATA(a));
            return std::string(name, strnlen(name, RTA_PAYLOAD(a)));
        }
    return "";
}

// One dumped or announced object as an entry of the path's state: what
// identifies it and what routing depends on, never its lifetimes
// (IFA_CACHEINFO, RTA_EXPIRES, RTA_CACHEINFO) or its counters.
std::optional<std::string> entryOf(const nlmsghdr* header) {
    switch (header->nlmsg_type) {
    case RTM_NEWLINK: {
        const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        // Attribute bytes after the fixed part; a message shorter than that part is dropped.
        const int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *link));
        if (length < 0) return std::nullopt;
        return "link " + std::to_string(link->ifi_index) + " " + linkName(IFLA_RTA(link), length) + " flags " +
               std::to_string(link->ifi_flags);
    }
    case RTM_NEWADDR: {
        const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        const int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *address));
        if (length < 0) return std::nullopt;
        return "address " + std::to_string(address->ifa_family) + " " + std::to_string(address->ifa_index) + " " +
               attribute(IFA_RTA(address), length, IFA_LOCAL) + " " + attribute(IFA_RTA(address), length, IFA_ADDRESS) +
               "/" + std::to_string(address->ifa_prefixlen);
    }
    case RTM_NEWROUTE: {
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
        const int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *route));
        if (length < 0) return std::nullopt;
        const rtattr* first = RTM_RTA(route);
        // Both the RTA_TABLE attribute and the 8-bit rtm_table go into the entry. Any difference
        // in gateway, device, metric, source or next hops makes a different string.
        return "route " + std::to_string(route->rtm_family) + " table " + attribute(first, length, RTA_TABLE) + "/" +
               std::to_string(route->rtm_table) + " type " + std::to_string(route->rtm_type) + " " +
               attribute(first, length, RTA_DST) + "/" + std::to_string(route->rtm_dst_len) + " via " +
               attribute(first, length, RTA_GATEWAY) + " dev " + attribute(first, length, RTA_OIF) + " metric " +
               attribute(first, length, RTA_PRIORITY) + " src " + attribute(first, length, RTA_PREFSRC) + " nexthops " +
               attribute(first, length, RTA_MULTIPATH);
    }
    // Deletions and other types yield nothing here: a deleted object shows up as missing from the
    // next dump, because the state is rebuilt each time.
    default:
        return std::nullopt;
    }
}

// Adds every object of one dump request to state; false when the dump
// failed or was interrupted by a change (the caller asks again).
bool dumpInto(int fd, uint16_t type, RtnetlinkPathMonitor::PathState& state, uint32_t sequence) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return false;
    // A dump reply can span many recv calls; reading goes on until NLMSG_DONE, an error or a
    // failed recv.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            // Replies to an earlier request on this socket, such as the rest of an abandoned dump,
            // are skipped.
            if (header->nlmsg_seq != sequence) continue;
            // The kernel flags a dump that changed while being read; the whole state is then taken
            // again.
            if (header->nlmsg_flags & NLM_F_DUMP_INTR) return false;
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (auto entry = entryOf(header)) state.insert(std::move(*entry));
        }
    }
}

// The whole path as it is now; none when it cannot be read.
std::optional<RtnetlinkPathMonitor::PathState> currentState() {
    // A blocking socket of its own, so dump replies never mix with the notification socket's
    // messages.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    uint32_t sequence = 0; // this socket's own
    std::optional<RtnetlinkPathMonitor::PathState> result;
    // A dump cut short by a change meanwhile is asked for again.
    for (int attempt = 0; attempt < 5 && !result; ++attempt) {
        RtnetlinkPathMonitor::PathState state;
        if (dumpInto(fd, RTM_GETLINK, state, ++sequence) && dumpInto(fd, RTM_GETADDR, state, ++sequence) &&
            dumpInto(fd, RTM_GETROUTE, state, ++sequence))
            result = std::move(state);
    }
    ::close(fd);
    return result;
}

} // namespace

RtnetlinkPathMonitor::RtnetlinkPathMonitor(std::function<void(std::string_view)> logError, PollFunction poll)
    : logError_(std::move(logError)), poll_(std::move(poll)) {}

RtnetlinkPathMonitor::~RtnetlinkPathMonitor() { stop(); }

int RtnetlinkPathMonitor::openSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void RtnetlinkPathMonitor::start(std::function<void()> onUpdate) {
    // A second start while running is ignored.
    if (thread_.joinable()) return;
    onUpdate_ = std::move(onUpdate);
    socket_ = openSocket();
    if (socket_ < 0) throw std::system_error(errno, std::generic_category(), "routing socket");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const int error = errno;
        ::close(socket_);
        socket_ = -1;
        throw std::system_error(error, std::generic_category(), "routing socket");
    }
    // Bound before the state is taken, so no change after start() is missed.
    state_ = currentState().value_or(PathState{});
    // The thread reads state_ and socket_ without locks, so both are set before it starts.
    thread_ = std::thread([this] { run(); });
}

void RtnetlinkPathMonitor::stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // The counter stays readable after the write, so every later poll of wake_ also sees the stop.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    if (socket_ >= 0) ::close(socket_);
    ::close(wake_);
    // Reset so that a later start() opens fresh descriptors.
    socket_ = wake_ = -1;
}

bool RtnetlinkPathMonitor::stopRequested(int timeoutMs) {
    pollfd wake{wake_, POLLIN, 0};
    // True only when the eventfd becomes readable within the timeout; a poll error counts as not
    // stopped.
    return ::poll(&wake, 1, timeoutMs) > 0;
}

void RtnetlinkPathMonitor::run() {
    setCurrentThreadName("tessarond.net");
    // Reports once on the monitor's thread before waiting, for the state taken in start().
    onUpdate_();
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Any poll error other than EINTR is handled like a failed socket.
        if (poll_(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (!reopen(errno)) return;
            continue;
        }
        // A pending stop wins over pending notifications.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        if (!drain()) {
            if (!reopen(errno)) return;
            continue;
        }
        if (stateChanged()) onUpdate_();
    }
}

bool RtnetlinkPathMonitor::reopen(int error) {
    char line[160];
    std::snprintf(line, sizeof line, "NetworkMonitor: could not read the routing socket (%s); opening it again",
                  std::strerror(error));
    logError_(line);
    ::close(socket_);
    socket_ = -1;
    // Keeps trying once a second until a socket opens or stop() is called.
    while ((socket_ = openSocket()) < 0)
        if (stopRequested(1000)) return false;
    // What changed while no socket listened is found by the comparison.
    if (stateChanged()) onUpdate_();
    return true;
}

bool RtnetlinkPathMonitor::drain() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // The contents are discarded: only their arrival matters, and the dump taken next says
        // what changed.
        const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // An overrun queue lost messages; the state taken next tells.
        if (n < 0 && errno == ENOBUFS) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A zero-length read counts as drained, not as a failure.
        if (n == 0) return true;
        return false;
    }
}

bool RtnetlinkPathMonitor::stateChanged() {
    std::optional<PathState> now = currentState();
    // Unreadable now: counted as a change, so that nothing is missed.
    if (!now) return true;
    // std::set keeps entries sorted, so equality does not depend on the order of the dumps.
    if (*now == state_) return false;
    state_ = std::move(*now);
    return true;
}

} // namespace tessaron::platform
