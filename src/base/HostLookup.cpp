/*
 * Resolves names with one c-ares channel per call, all of it driven on one strand. resolveAll
 * makes the strand and runs lookUpOnStrand there, which builds a Round, starts every query, awaits
 * finished() and then closes the round. c-ares names the sockets it wants watched through
 * onSocketState; the Round turns them into asio waits (arm), feeds readiness back through
 * ares_process_fd (ready, process) and turns c-ares's own time-outs into a timer (settle). Each
 * answer arrives in onAnswer, which counts pending_ down and cancels finished_ at zero; otherwise
 * the deadline ends the wait, and names left unanswered come back as none.
 */
#include "base/HostLookup.h"

#include "base/Runtime.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <memory>
#include <mutex>

namespace tessaron {

namespace {

using Steady = std::chrono::steady_clock;
using Answers = std::map<std::string, std::optional<std::string>>;

// ares_library_init runs once per process, on whichever thread first starts a round, before any
// channel is made.
void initialiseAres() {
    static std::once_flag once;
    std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
}

// The address c-ares found for one name: the first of the family wanted.
std::optional<std::string> addressOf(const ares_addrinfo* result, HostLookup::Family family) {
    if (!result) return std::nullopt;
    const auto first = [result](int wanted) -> std::optional<std::string> {
        for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
            if (node->ai_family != wanted || !node->ai_addr) continue;
            char text[INET6_ADDRSTRLEN];
            const void* address = wanted == AF_INET
                                      ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr);
            if (::inet_ntop(wanted, address, text, sizeof text)) return std::string(text);
        }
        return std::nullopt;
    };
    if (auto v4 = first(AF_INET)) return v4;
    // With ipv4 an IPv6 node is never used, even if one is present.
    if (family == HostLookup::Family::ipv4) return std::nullopt;
    return first(AF_INET6);
}

// One call's channel and what waits for it. Everything here runs on the
// round's strand: c-ares calls back from inside ares_process_fd and
// ares_destroy, and a channel is not to be used from two threads at once.
class Round : public std::enable_shared_from_this<Round> {
public:
    // Both timers are bound to the strand, so their handlers run there with everything else;
    // finished_ is set to expire at the deadline from the start.
    Round(asio::strand<asio::any_io_executor> strand, Steady::time_point deadline)
        : strand_(strand), retry_(strand), finished_(strand, deadline) {}
    ~Round() { close(); }

    // Starts every query; false when the channel could not be made.
    bool start(const HostLookupOptions& options, const std::vector<std::string>& names, HostLookup::Family family) {
        initialiseAres();
        ares_options opts{};
        // sock_state_cb has c-ares report the sockets it wants watched; its data is this raw
        // pointer, so the channel must be destroyed before the Round, which close() in the
        // destructor ensures.
        int mask = ARES_OPT_SOCK_STATE_CB;
        opts.sock_state_cb = &Round::onSocketState;
        opts.sock_state_cb_data = this;
        if (!options.resolvConf.empty()) {
            opts.resolvconf_path = const_cast<char*>(options.resolvConf.c_str());
            mask |= ARES_OPT_RESOLVCONF;
        }
        // A null channel_ makes close() and every handler treat the round as closed; the caller
        // then gets every name as none.
        if (::ares_init_options(&channel_, &opts, mask) != ARES_SUCCESS) {
            channel_ = nullptr;
            return false;
        }
        if (!options.servers.empty()) {
            std::string csv;
            for (const std::string& server : options.servers) csv += (csv.empty() ? "" : ",") + server;
            if (::ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) return false;
        }
        family_ = family;
        for (const std::string& name : names) {
            // A name asked twice gets one query; seeding none gives every asked name an entry even
            // when its query fails.
            if (answers_.contains(name)) continue;
            answers_[name] = std::nullopt;
            // Each Query sits on the heap, so the pointer handed to c-ares stays valid while
            // queries_ grows.
            queries_.push_back(std::make_unique<Query>(Query{this, name}));
        }
        // Set before any query starts, because ares_getaddrinfo may call back at once and count
        // down.
        pending_ = queries_.size();
        ares_addrinfo_hints hints{};
        hints.ai_family = family == HostLookup::Family::ipv4 ? AF_INET : AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        // A callback may come at once (an /etc/hosts entry, a bad name).
        for (const auto& query : queries_)
            ::ares_getaddrinfo(channel_, query->name.c_str(), nullptr, &hints, &Round::onAnswer, query.get());
        // Arms the retry timer for whatever is still out after the immediate callbacks.
        settle();
        return true;
    }

    // Until every name has its answer or the deadline has passed.
    asio::awaitable<void> finished() {
        // This check keeps finished() from waiting for a cancel that already happened: with every
        // answer in, finished_ was cancelled while nothing waited on it.
        if (pending_ == 0) co_return;
        std::error_code ignored;
        // Both endings, the deadline passing and the cancel from the last answer, are normal, so
        // the error code is dropped.
        co_await finished_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    // A copy, so the answers outlive close() and the Round.
    Answers answers() const { return answers_; }

    // Gives up what is still out: c-ares calls the queries back as destroyed
    // and closes its sockets, whose waits end with the channel.
    void close() {
        // Returning on a null channel makes close() safe to call twice, from lookUpOnStrand and
        // then the destructor.
        if (!channel_) return;
        ares_channel channel = channel_;
        ::ares_destroy(channel);
        channel_ = nullptr;
        // The remaining watches give their descriptors back instead of closing them; their
        // cancelled waits reach ready(), which returns because channel_ is now null.
        for (auto& [fd, watch] : watches_) forget(*watch);
        watches_.clear();
        retry_.cancel();
    }

private:
    struct Query {
        Round* round;
        std::string name;
    };
    struct Watch {
        explicit Watch(asio::strand<asio::any_io_executor> strand, int fd, unsigned id)
            : descriptor(strand, fd), id(id) {}
        asio::posix::stream_descriptor descriptor;
        unsigned id; // a closed socket's number may come back for a new one
        // want* hold what c-ares last asked for; reading and writing record an outstanding
        // async_wait of that kind, so arm never queues two of one kind.
        bool wantRead = false, wantWrite = false;
        bool reading = false, writing = false;
    };

    static void onAnswer(void* arg, int status, int, ares_addrinfo* result) {
        auto* query = static_cast<Query*>(arg);
        Round& round = *query->round;
        // Any status but success, including a query ended by ares_destroy, leaves the name's
        // answer none.
        if (status == ARES_SUCCESS) round.answers_[query->name] = addressOf(result, round.family_);
        if (result) ::ares_freeaddrinfo(result);
        // The last answer cancels finished_, which ends the wait in finished().
        if (round.pending_ > 0 && --round.pending_ == 0) round.finished_.cancel();
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto& round = *static_cast<Round*>(data);
        auto it = round.watches_.find(fd);
        if (!readable && !writable) {
            // c-ares closes the socket right after this.
            if (it != round.watches_.end()) {
                round.forget(*it->second);
                round.watches_.erase(it);
            }
            return;
        }
        if (it == round.watches_.end())
            it = round.watches_.emplace(fd, std::make_unique<Watch>(round.strand_, fd, ++round.watchIds_)).first;
        it->second->wantRead = readable;
        it->second->wantWrite = writable;
        round.arm(fd);
    }

    void forget(Watch& watch) {
        std::error_code ignored;
        // Cancelling ends the pending waits; release hands the fd back without closing it.
        watch.descriptor.cancel(ignored);
        // The socket is c-ares's to close.
        watch.descriptor.release();
    }

    void arm(int fd) {
        const auto it = watches_.find(fd);
        if (it == watches_.end()) return;
        Watch& watch = *it->second;
        const auto wait = [&](asio::posix::descriptor_base::wait_type type, bool& waiting) {
            waiting = true;
            // The handler holds a shared_ptr, so the Round lives until every queued wait has
            // completed.
            watch.descriptor.async_wait(type, [self = shared_from_this(), fd, id = watch.id, type](std::error_code) {
                self->ready(fd, id, type);
            });
        };
        if (watch.wantRead && !watch.reading) wait(asio::posix::descriptor_base::wait_read, watch.reading);
        if (watch.wantWrite && !watch.writing) wait(asio::posix::descriptor_base::wait_write, watch.writing);
        // The reactor reports a socket's readiness only as it changes: what
        // arrived after c-ares last read and before this wait was queued
        // would otherwise wait for the next datagram.
        pollfd now{fd, static_cast<short>((watch.wantRead ? POLLIN : 0) | (watch.wantWrite ? POLLOUT : 0)), 0};
        // A zero timeout makes poll only look; nothing ready, or a poll error, leaves it to the
        // queued waits.
        if (::poll(&now, 1, 0) <= 0) return;
        const bool readable = watch.wantRead && (now.revents & (POLLIN | POLLERR | POLLHUP));
        const bool writable = watch.wantWrite && (now.revents & (POLLOUT | POLLERR | POLLHUP));
        if (readable || writable)
            asio::post(strand_, [self = shared_from_this(), read = readable ? fd : ARES_SOCKET_BAD,
                                 write = writable ? fd : ARES_SOCKET_BAD] { self->process(read, write); });
    }

    void ready(int fd, unsigned id, asio::posix::descriptor_base::wait_type type) {
        const auto it = watches_.find(fd);
        // A wait is stale if the channel is closed, the socket is gone, or its number now belongs
        // to a newer socket with another id.
        if (!channel_ || it == watches_.end() || it->second->id != id) return;
        const bool read = type == asio::posix::descriptor_base::wait_read;
        (read ? it->second->reading : it->second->writing) = false;
        process(read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    }

    void process(ares_socket_t readable, ares_socket_t writable) {
        if (!channel_) return;
        ::ares_process_fd(channel_, readable, writable);
        for (const ares_socket_t fd : {readable, writable})
            if (fd != ARES_SOCKET_BAD) arm(fd);
        settle();
    }

    // The next of c-ares's own time-outs (a query sent again, or to the next
    // server) as a timer.
    void settle() {
        if (!channel_ || pending_ == 0) return;
        timeval longest{3600, 0};
        timeval next{};
        // ares_timeout gives c-ares's next time-out, capped at an hour: a resend due in 1.5 s
        // gives tv_sec 1 and tv_usec 500000, so a 1.5 s timer.
        const timeval* in = ::ares_timeout(channel_, &longest, &next);
        // expires_after cancels the previous wait, whose handler then sees an error and returns,
        // so only one retry wait is live.
        retry_.expires_after(std::chrono::seconds(in->tv_sec) + std::chrono::microseconds(in->tv_usec));
        retry_.async_wait([self = shared_from_this()](std::error_code error) {
            if (error || !self->channel_) return;
            // With no socket named, ares_process_fd handles only time-outs; process then settles
            // again for the next one.
            self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer retry_;
    asio::steady_timer finished_; // expires at the deadline; cancelled once all have answered
    ares_channel channel_ = nullptr;
    HostLookup::Family family_ = HostLookup::Family::eitherPreferringIpv4;
    std::vector<std::unique_ptr<Query>> queries_;
    Answers answers_;
    // Queries not yet called back; zero ends the round.
    size_t pending_ = 0;
    std::map<int, std::unique_ptr<Watch>> watches_;
    unsigned watchIds_ = 0;
};

asio::awaitable<Answers> lookUpOnStrand(asio::strand<asio::any_io_executor> strand, HostLookupOptions options,
                                        std::vector<std::string> names, HostLookup::Family family,
                                        Steady::time_point deadline) {
    // Shared ownership lets every queued handler keep the Round alive through shared_from_this.
    const auto round = std::make_shared<Round>(strand, deadline);
    Answers answers;
    // If start fails, nothing is awaited; whatever answers_ holds is still returned.
    if (round->start(options, names, family)) co_await round->finished();
    answers = round->answers();
    // Closing now ends outstanding queries and sockets at once, instead of when the last handler
    // drops its reference.
    round->close();
    // try_emplace keeps existing answers and adds none for any name never asked, e.g. when the
    // server list was refused.
    for (const std::string& name : names) answers.try_emplace(name, std::nullopt);
    co_return answers;
}

} // namespace

asio::awaitable<Answers> HostLookup::resolveAll(std::vector<std::string> names, Family family,
                                                Steady::time_point deadline) const {
    // An empty list makes no channel and no strand.
    if (names.empty()) co_return Answers{};
    // A strand per call serialises this round's handlers without holding up other calls on the
    // io_context.
    const asio::strand<asio::any_io_executor> strand = asio::make_strand(io_);
    asio::awaitable<Answers> lookup = lookUpOnStrand(strand, options_, std::move(names), family, deadline);
    Answers answers = co_await awaitOn(strand, std::move(lookup));
    co_return answers;
}

asio::awaitable<std::optional<std::string>> HostLookup::resolve(std::string name, Family family,
                                                                Steady::time_point deadline) const {
    std::vector<std::string> names;
    names.push_back(name);
    Answers answers = co_await resolveAll(std::move(names), family, deadline);
    // resolveAll gives every requested name an entry, so operator[] only finds and never inserts.
    co_return answers[name];
}

} // namespace tessaron
