/*
 * Measures when a tunnel first carries traffic by sending ICMP echo requests over a raw socket and
 * waiting for a matching reply. icmpChecksum fills in each request's checksum before pingAnswered
 * sends it.
 */
#pragma once
// How long until a tunnel carries traffic: ICMP echo requests toward the
// peer's tunnel address until one is answered.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace tessaron::bench {

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte is taken as the high
// half of a word, carries are folded back, and the sum is complemented. With id and sequence 0, an
// echo header is 08 00 00 00 00 00 00 00, which sums to 0x0800, so the checksum is 0xF7FF.
inline uint16_t icmpChecksum(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// One echo request each 100 ms, for at most 5 s, until address (IPv4)
// answers one; false when it never did. The first request also starts the
// tunnel's handshake.
inline bool pingAnswered(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &to.sin_addr);
    // Only the low 16 bits of the pid are kept, and replies are matched on this id.
    const uint16_t id = static_cast<uint16_t>(::getpid());
    bool answered = false;
    for (uint16_t sequence = 0; sequence < 50 && !answered; ++sequence) {
        icmphdr echo{};
        echo.type = ICMP_ECHO;
        echo.un.echo.id = htons(id);
        echo.un.echo.sequence = htons(sequence);
        echo.checksum = icmpChecksum(&echo, sizeof echo);
        ::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (;;) {
            // Rounded up so that a remainder under a millisecond still polls for 1 ms instead of
            // returning at once.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd ready{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
            unsigned char packet[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
            // A raw ICMP socket delivers the IP header too. ihl counts 32-bit words, so 5 means 20
            // bytes before the ICMP header.
            const size_t header = static_cast<size_t>(reinterpret_cast<const iphdr*>(packet)->ihl) * 4;
            if (static_cast<size_t>(n) < header + sizeof(icmphdr)) continue;
            icmphdr reply;
            std::memcpy(&reply, packet + header, sizeof reply);
            // The sequence is not compared, so a late answer to an earlier request also counts.
            if (reply.type == ICMP_ECHOREPLY && reply.un.echo.id == htons(id) &&
                from.sin_addr.s_addr == to.sin_addr.s_addr) {
                answered = true;
                break;
            }
        }
    }
    ::close(fd);
    return answered;
}

} // namespace tessaron::bench
