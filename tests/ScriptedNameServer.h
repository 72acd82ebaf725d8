#pragma once
// A name server on a loopback UDP socket for tests: it answers A and AAAA
// questions from a script, says a name does not exist, or reads a question
// and never answers, and counts every question it was asked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::test {

class ScriptedNameServer {
public:
    struct Name {
        std::vector<std::string> ipv4;
        std::vector<std::string> ipv6;
        bool silent = false;
    };

    // A name in script is answered as it says; one that is not is NXDOMAIN.
    // silentByDefault: every question is read and left unanswered.
    // address and port: where to listen; port 0 takes a free one.
    explicit ScriptedNameServer(std::map<std::string, Name> script, bool silentByDefault = false,
                                const std::string& address = "127.0.0.1", uint16_t port = 0)
        : script_(std::move(script)), silentByDefault_(silentByDefault) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("no socket for the name server");
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd_);
            throw std::runtime_error("the name server cannot listen on " + address);
        }
        socklen_t length = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        address_ = address;
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the name server");
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedNameServer() {
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    ScriptedNameServer(const ScriptedNameServer&) = delete;
    ScriptedNameServer& operator=(const ScriptedNameServer&) = delete;

    // "127.0.0.1:5353", as the resolver's server list takes it.
    std::string server() const { return address_ + ":" + std::to_string(port_); }
    // Questions asked for name (lower case), of every type.
    int asked(const std::string& name) const {
        std::lock_guard lock(mutex_);
        const auto it = asked_.find(name);
        return it == asked_.end() ? 0 : it->second;
    }

private:
    static constexpr uint16_t typeA = 1, typeAaaa = 28;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 12) continue;
            const std::optional<std::vector<unsigned char>> reply = answer(query, static_cast<size_t>(n));
            if (reply)
                ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    std::optional<std::vector<unsigned char>> answer(const unsigned char* query, size_t size) {
        // The question: labels up to the empty one, then its type and class.
        size_t at = 12;
        std::string name;
        while (at < size && query[at] != 0) {
            const size_t length = query[at];
            if (at + 1 + length > size) return std::nullopt;
            if (!name.empty()) name += '.';
            for (size_t i = 0; i < length; ++i)
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
            at += 1 + length;
        }
        if (at + 5 > size) return std::nullopt;
        const size_t questionEnd = at + 5;
        const uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
        {
            std::lock_guard lock(mutex_);
            ++asked_[name];
        }
        const auto it = script_.find(name);
        if (silentByDefault_ || (it != script_.end() && it->second.silent)) return std::nullopt;

        std::vector<unsigned char> reply(query, query + questionEnd);
        reply[2] = 0x81; // a reply, recursion desired
        reply[3] = 0x80; // recursion available
        reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (it == script_.end()) {
            reply[3] |= 3; // no such name
            return reply;
        }
        std::vector<std::vector<unsigned char>> records;
        const auto add = [&](const std::vector<std::string>& addresses, int family, uint16_t recordType) {
            if (type != recordType) return;
            for (const std::string& text : addresses) {
                unsigned char bytes[16];
                if (::inet_pton(family, text.c_str(), bytes) != 1) continue;
                const size_t length = family == AF_INET ? 4 : 16;
                std::vector<unsigned char> record = {0xC0, 0x0C, 0, static_cast<unsigned char>(recordType), 0, 1,
                                                     0, 0, 0, 60, 0, static_cast<unsigned char>(length)};
                record.insert(record.end(), bytes, bytes + length);
                records.push_back(std::move(record));
            }
        };
        add(it->second.ipv4, AF_INET, typeA);
        add(it->second.ipv6, AF_INET6, typeAaaa);
        reply[7] = static_cast<unsigned char>(records.size());
        for (const auto& record : records) reply.insert(reply.end(), record.begin(), record.end());
        return reply;
    }

    std::map<std::string, Name> script_;
    bool silentByDefault_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::string address_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, int> asked_;
    std::thread thread_;
};

} // namespace tessaron::test
