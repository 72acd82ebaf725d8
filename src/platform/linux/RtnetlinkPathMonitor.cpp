#include "platform/linux/RtnetlinkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/ThreadName.h"

namespace tessaron::platform {

namespace {

bool isPathMessage(uint16_t type) {
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return true;
    default:
        return false;
    }
}

} // namespace

RtnetlinkPathMonitor::~RtnetlinkPathMonitor() { stop(); }

void RtnetlinkPathMonitor::start(std::function<void()> onUpdate) {
    if (thread_.joinable()) return;
    onUpdate_ = std::move(onUpdate);
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (socket_ < 0) throw std::system_error(errno, std::generic_category(), "routing socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || wake_ < 0) {
        const int error = errno;
        ::close(socket_);
        if (wake_ >= 0) ::close(wake_);
        socket_ = wake_ = -1;
        throw std::system_error(error, std::generic_category(), "routing socket");
    }
    // Bound before the thread runs, so no change after start() is missed.
    thread_ = std::thread([this] { run(); });
}

void RtnetlinkPathMonitor::stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(socket_);
    ::close(wake_);
    socket_ = wake_ = -1;
}

void RtnetlinkPathMonitor::run() {
    setCurrentThreadName("tessarond.net");
    onUpdate_();
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0 && drain()) onUpdate_();
    }
}

bool RtnetlinkPathMonitor::drain() {
    bool changed = false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket's queue overran: messages were dropped.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;
        }
        if (n == 0) return changed;
        // Only the kernel speaks for the routing tables.
        if (sender.nl_pid != 0) continue;
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left))
            if (isPathMessage(header->nlmsg_type)) changed = true;
    }
}

} // namespace tessaron::platform
