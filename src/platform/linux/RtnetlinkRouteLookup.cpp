/*
 * Answers route questions the way `ip route get` and `ip route show default` do, over one netlink
 * socket per call whose deadline covers every request in that call. pathsTo asks the kernel for
 * the route to each destination and keeps the first hop's gateway, interface index and MTU metric.
 * pathsOf then turns interface indexes into device names and device MTUs, with one RTM_GETLINK per
 * distinct index. defaultRoutes dumps one family's routes and keeps non-cloned main-table routes
 * with prefix length 0, one path per next hop.
 */
#include "platform/linux/RtnetlinkRouteLookup.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace tessaron::platform {

namespace {

using Clock = std::chrono::steady_clock;

// One way out as a route message gives it, its device still a number.
struct Hop {
    // The route's MTU metric; routeOf gives every hop of a route the same value.
    std::optional<long long> mtu;
    std::optional<std::string> gateway;
    int ifindex = 0;
};

struct Route {
    unsigned char family = 0;
    unsigned char dstLength = 0;
    uint32_t table = 0;
    // Set for the kernel's cached copies of routes (RTM_F_CLONED), which defaultRoutes leaves out.
    bool cloned = false;
    std::vector<Hop> hops;
};

struct Link {
    std::string name;
    std::optional<long long> mtu;
};

// A routing socket whose every exchange ends by one deadline, set when it
// opens.
class RouteSocket {
public:
    // The deadline is fixed here, so all exchanges share it: with a 500 ms timeout, an exchange
    // begun at 400 ms has 100 ms left. If the socket cannot be opened, fd_ is -1 and every
    // exchange fails.
    explicit RouteSocket(std::chrono::milliseconds timeout)
        : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)), deadline_(Clock::now() + timeout) {}
    ~RouteSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    // Sends request and hands each message of its reply to onMessage; false
    // when the kernel refused it or did not finish answering in time.
    bool exchange(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& onMessage) {
        if (fd_ < 0) return false;
        // A new sequence number per request means replies left over from an earlier timed-out
        // request are skipped below.
        request.nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, request.nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return false;
        for (;;) {
            // Rounded up, so 0.3 ms left becomes a 1 ms poll rather than an immediate failure.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return false;
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            // With MSG_TRUNC the real length comes back, so a message larger than the buffer shows
            // as n above its size and fails.
            const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0 || static_cast<size_t>(n) > buffer_.size()) return false;
            // Only the kernel answers; anything else on the socket is not ours to read.
            if (from.nl_pid != 0) continue;
            int length = static_cast<int>(n);
            for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.data()); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != sequence_) continue;
                if (header->nlmsg_type == NLMSG_DONE) return true;
                if (header->nlmsg_type == NLMSG_ERROR) {
                    // An error message too short to hold nlmsgerr fails; an error of 0 is an
                    // acknowledgement and counts as success.
                    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
                    return static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
                }
                onMessage(*header);
                // A reply without NLM_F_MULTI is a single message, as for a route get, and ends
                // the exchange without NLMSG_DONE.
                if (!(header->nlmsg_flags & NLM_F_MULTI)) return true;
            }
        }
    }

private:
    int fd_;
    Clock::time_point deadline_;
    uint32_t sequence_ = 0;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// The attributes after a message's fixed part; length < 0 when it has none.
template <class Fixed>
std::pair<const rtattr*, int> attributesOf(const nlmsghdr& header) {
    const int length = static_cast<int>(header.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Fixed)));
    const auto* fixed = static_cast<const char*>(NLMSG_DATA(&header));
    // Attributes start after the fixed part rounded up to netlink alignment.
    return {reinterpret_cast<const rtattr*>(fixed + NLMSG_ALIGN(sizeof(Fixed))), length};
}

std::optional<uint32_t> u32(const rtattr& attribute) {
    // memcpy reads the value without assuming the payload is aligned; shorter payloads yield none.
    if (RTA_PAYLOAD(&attribute) < sizeof(uint32_t)) return std::nullopt;
    uint32_t value;
    std::memcpy(&value, RTA_DATA(&attribute), sizeof value);
    return value;
}

std::optional<std::string> address(unsigned char family, const rtattr& attribute) {
    const size_t size = family == AF_INET6 ? 16 : 4;
    // The payload must be exactly 4 or 16 bytes, to match the route's family.
    if ((family != AF_INET && family != AF_INET6) || RTA_PAYLOAD(&attribute) != size) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, RTA_DATA(&attribute), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// The route's MTU metric, as ip shows it without "lock".
std::optional<long long> mtuMetric(const rtattr& metrics) {
    std::optional<long long> mtu;
    uint32_t locked = 0;
    int length = static_cast<int>(RTA_PAYLOAD(&metrics));
    for (auto* a = static_cast<const rtattr*>(RTA_DATA(&metrics)); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        const auto value = u32(*a);
        if (!value) continue;
        // An MTU of 0 is treated as unset.
        if (a->rta_type == RTAX_MTU && *value != 0) mtu = *value;
        if (a->rta_type == RTAX_LOCK) locked = *value;
    }
    // When the lock mask has the bit at position RTAX_MTU, the metric is reported as none.
    if (locked & (1u << RTAX_MTU)) return std::nullopt;
    return mtu;
}

std::optional<Route> routeOf(const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWROUTE) return std::nullopt;
    const auto [first, length] = attributesOf<rtmsg>(header);
    if (length < 0) return std::nullopt;
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(&header));
    Route route;
    route.family = message->rtm_family;
    route.dstLength = message->rtm_dst_len;
    route.table = message->rtm_table;
    route.cloned = message->rtm_flags & RTM_F_CLONED;
    Hop single;
    std::optional<long long> mtu;
    const rtattr* multipath = nullptr;
    int left = length;
    for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        switch (a->rta_type) {
        case RTA_TABLE:
            // RTA_TABLE replaces the 8-bit rtm_table, which cannot hold table ids above 255.
            if (const auto table = u32(*a)) route.table = *table;
            break;
        case RTA_OIF:
            if (const auto index = u32(*a)) single.ifindex = static_cast<int>(*index);
            break;
        case RTA_GATEWAY:
            single.gateway = address(route.family, *a);
            break;
        case RTA_METRICS:
            mtu = mtuMetric(*a);
            break;
        case RTA_MULTIPATH:
            multipath = a;
            break;
        }
    }
    if (multipath) {
        int hopsLeft = static_cast<int>(RTA_PAYLOAD(multipath));
        // The walk stops at a next hop shorter than its own header or longer than what is left of
        // the payload.
        for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
             hopsLeft >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
             hop->rtnh_len <= hopsLeft;
             hopsLeft -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
            Hop next;
            next.ifindex = hop->rtnh_ifindex;
            int attributesLeft = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
            for (const rtattr* a = RTNH_DATA(hop); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft))
                if (a->rta_type == RTA_GATEWAY) next.gateway = address(route.family, *a);
            route.hops.push_back(std::move(next));
        }
    }
    // Without a multipath attribute, or with no readable next hop, the route has one hop built
    // from RTA_OIF and RTA_GATEWAY, so hops is never empty.
    if (route.hops.empty()) route.hops.push_back(std::move(single));
    for (auto& hop : route.hops) hop.mtu = mtu;
    return route;
}

std::optional<Link> linkOf(const nlmsghdr& header) {
    if (header.nlmsg_type != RTM_NEWLINK) return std::nullopt;
    auto [a, length] = attributesOf<ifinfomsg>(header);
    if (length < 0) return std::nullopt;
    Link link;
    for (; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFLA_IFNAME) {
            const auto* name = static_cast<const char*>(RTA_DATA(a));
            link.name.assign(name, strnlen(name, RTA_PAYLOAD(a)));
        } else if (a->rta_type == IFLA_MTU) {
            if (const auto mtu = u32(*a)) link.mtu = *mtu;
        }
    }
    // A link without a name yields none, and its paths get no device.
    if (link.name.empty()) return std::nullopt;
    return link;
}

// Adds attribute type with payload to the request whose buffer holds room
// beyond its length.
void append(nlmsghdr& request, unsigned short type, const void* payload, size_t size) {
    // Written at the aligned end of the request; the caller's buffer must have room for it.
    // routeToward's 64 spare bytes hold a 16-byte address with its 4-byte header.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), payload, size);
    // For example, an IPv4 destination adds RTA_LENGTH(4), that is 8 bytes, to the length.
    request.nlmsg_len = NLMSG_ALIGN(request.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// The route toward destination, as `ip route get` asks for it.
std::optional<Hop> routeToward(RouteSocket& socket, const std::string& destination) {
    unsigned char bytes[16];
    unsigned char family = AF_INET;
    size_t size = 4;
    // IPv6 is tried first; a string that is neither family yields none without sending anything.
    if (::inet_pton(AF_INET6, destination.c_str(), bytes) == 1) {
        family = AF_INET6;
        size = 16;
    } else if (::inet_pton(AF_INET, destination.c_str(), bytes) != 1) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        rtmsg body;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.rtm_family = family;
    // A full-length prefix, /32 or /128, asks for the route to that single host.
    request.body.rtm_dst_len = static_cast<unsigned char>(size * 8);
    append(request.header, RTA_DST, bytes, size);
    std::optional<Hop> hop;
    const bool answered = socket.exchange(request.header, [&](const nlmsghdr& header) {
        // routeOf always leaves at least one hop, so front() exists.
        if (auto route = routeOf(header)) hop = std::move(route->hops.front());
    });
    // A hop seen in a reply that then failed or ran out of time is discarded.
    return answered ? hop : std::nullopt;
}

std::optional<Link> linkAt(RouteSocket& socket, int ifindex) {
    struct {
        nlmsghdr header;
        ifinfomsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.ifi_family = AF_UNSPEC;
    request.body.ifi_index = ifindex;
    std::optional<Link> link;
    const bool answered = socket.exchange(request.header, [&](const nlmsghdr& header) { link = linkOf(header); });
    return answered ? link : std::nullopt;
}

// The hops as paths, each device named and measured once per call.
std::vector<std::optional<RoutePath>> pathsOf(RouteSocket& socket, const std::vector<std::optional<Hop>>& hops) {
    // Failed lookups are cached as none as well, so an index that could not be read is not asked
    // for again in the same call.
    std::map<int, std::optional<Link>> links;
    std::vector<std::optional<RoutePath>> paths;
    paths.reserve(hops.size());
    for (const auto& hop : hops) {
        if (!hop) {
            // An empty slot keeps the output in step with the input positions.
            paths.emplace_back();
            continue;
        }
        RoutePath path;
        path.mtu = hop->mtu;
        path.gateway = hop->gateway;
        // Index 0, for a route without RTA_OIF, leaves the device and its MTU unset.
        if (hop->ifindex > 0) {
            auto found = links.find(hop->ifindex);
            if (found == links.end()) found = links.emplace(hop->ifindex, linkAt(socket, hop->ifindex)).first;
            if (found->second) {
                path.device = found->second->name;
                path.deviceMtu = found->second->mtu;
            }
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace

RtnetlinkRouteLookup::RtnetlinkRouteLookup(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// The result has one slot per destination, in order; a destination that cannot be parsed or
// answered gets none.
std::vector<std::optional<RoutePath>> RtnetlinkRouteLookup::pathsTo(const std::vector<std::string>& destinations) {
    RouteSocket socket(timeout_);
    std::vector<std::optional<Hop>> hops;
    hops.reserve(destinations.size());
    // All requests share one deadline, so once it passes every later destination gets none.
    for (const auto& destination : destinations) hops.push_back(routeToward(socket, destination));
    return pathsOf(socket, hops);
}

std::vector<RoutePath> RtnetlinkRouteLookup::defaultRoutes(bool v6) {
    RouteSocket socket(timeout_);
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.rtm_family = v6 ? AF_INET6 : AF_INET;
    std::vector<std::optional<Hop>> hops;
    // ip shows the main table's routes, not the kernel's cached copies.
    const bool dumped = socket.exchange(request.header, [&](const nlmsghdr& header) {
        const auto route = routeOf(header);
        // Keeps only default routes of the requested family from the main table, leaving out
        // cached clones.
        if (!route || route->family != request.body.rtm_family || route->dstLength != 0 ||
            route->table != RT_TABLE_MAIN || route->cloned)
            return;
        for (const auto& hop : route->hops) hops.emplace_back(hop);
    });
    std::vector<RoutePath> paths;
    // A failed or timed-out dump returns nothing, even if some routes were already seen.
    if (!dumped) return paths;
    // Every entry in hops is set, and pathsOf fills a path for each set entry, so every result has
    // a value.
    for (auto& path : pathsOf(socket, hops)) paths.push_back(std::move(*path));
    return paths;
}

} // namespace tessaron::platform
