/*
 * Builds a two-namespace WireGuard test network and tears it down again. The constructor derives
 * unique namespace names, generates an X25519 key pair for each side, and wires a veth pair with
 * addresses and routes through the ip tool. It then starts wireguard-go inside the gateway
 * namespace and configures it over its UAPI socket. A failure anywhere in setup stops the peer and
 * deletes both namespaces before rethrowing, the same teardown the destructor runs. InClient swaps
 * only the calling thread's network namespace and swaps it back when destroyed.
 */
#include "NetnsHarness.h"

#include "platform/ProcessRunner.h"
#include "tunnel/UapiClient.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tessaron::harness {

namespace {

// Process-wide counter, atomic so that harnesses built on different threads still get distinct
// suffixes; with pid 4242 the first two harnesses are tsn-4242-0 and tsn-4242-1.
std::atomic<int> instances{0};

// Each byte becomes two lowercase digits, high nibble first, so 0xA5 gives "a5" and 32 key bytes
// give 64 characters.
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string base64(const unsigned char* bytes, size_t n) {
    // EVP_EncodeBlock writes four characters per started three-byte group plus a terminating NUL:
    // for 32 bytes the buffer is 4 * 11 + 1 = 45 and the returned length is 44, so the resize
    // drops only the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Going through /proc/<pid>/root resolves the path in the peer process's own view of the
// filesystem, which finds its control socket even if the peer sees another mount namespace.
std::string peerSocketDirectory(pid_t pid) { return "/proc/" + std::to_string(pid) + "/root/run/wireguard"; }

} // namespace

// Each key is encoded twice because profiles take Base64 and the UAPI text takes hex; the braces
// fill privateKey, publicKey, privateHex and publicHex in that order.
KeyPair generateKeyPair() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) throw std::runtime_error("X25519 key generation failed");
    unsigned char priv[32], pub[32];
    size_t privLen = sizeof priv, pubLen = sizeof pub;
    EVP_PKEY_get_raw_private_key(key, priv, &privLen);
    EVP_PKEY_get_raw_public_key(key, pub, &pubLen);
    // The raw 32-byte keys were already copied into the stack buffers, so the OpenSSL key can be
    // freed before encoding.
    EVP_PKEY_free(key);
    return {base64(priv, 32), base64(pub, 32), hex(priv, 32), hex(pub, 32)};
}

bool runningAsRoot() { return ::geteuid() == 0; }

void isolateControlSockets() {
    // Marking / recursively private after unshare keeps the tmpfs mounted next from propagating
    // back into the parent mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("cannot make a private mount namespace");
    ::mkdir("/run/wireguard", 0755);
    // The mkdir result is ignored, so an existing /run/wireguard is fine; the tmpfs then hides any
    // sockets already in it.
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        throw std::runtime_error("cannot mount a tmpfs on /run/wireguard");
}

CommandResult run(const std::string& path, const std::vector<std::string>& args) {
    auto result = platform::runProcess(path, args);
    // A process that did not start or timed out reports -1, the same value as an unset
    // CommandResult, so every status != 0 check counts it as failure.
    return {result.started && !result.timedOut ? result.exitStatus : -1, result.output};
}

NetnsHarness::NetnsHarness(NetnsOptions options) : options_(options) {
    const std::string base = "tsn-" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
    client_ = base + "-c";
    gateway_ = base + "-g";
    clientKeys_ = generateKeyPair();
    gatewayKeys_ = generateKeyPair();
    try {
        // These two calls use run directly because ip() adds "-n <namespace>", which needs the
        // namespace to exist already.
        if (run("/usr/sbin/ip", {"netns", "add", client_}).status != 0) throw std::runtime_error("netns add");
        if (run("/usr/sbin/ip", {"netns", "add", gateway_}).status != 0) throw std::runtime_error("netns add");
        // The veth pair is created in the client namespace, and the peer end is moved into the
        // gateway namespace in the same command.
        ip(client_, {"link", "add", "veth-c", "type", "veth", "peer", "name", "veth-g", "netns", gateway_});
        ip(client_, {"link", "set", "lo", "up"});
        ip(gateway_, {"link", "set", "lo", "up"});
        ip(client_, {"address", "add", "10.99.0.2/24", "dev", "veth-c"});
        ip(gateway_, {"address", "add", "10.99.0.1/24", "dev", "veth-g"});
        ip(gateway_, {"address", "add", std::string(remoteEndpoint) + "/32", "dev", "lo"});
        ip(client_, {"link", "set", "veth-c", "up"});
        ip(gateway_, {"link", "set", "veth-g", "up"});
        ip(client_, {"route", "add", "default", "via", gatewayUnderlay});
        if (options_.underlayMtu > 0) {
            ip(client_, {"link", "set", "veth-c", "mtu", std::to_string(options_.underlayMtu)});
            ip(gateway_, {"link", "set", "veth-g", "mtu", std::to_string(options_.underlayMtu)});
        }
        if (options_.ipv6) {
            // nodad skips duplicate address detection so the addresses are usable at once instead
            // of staying tentative.
            ip(client_, {"address", "add", "fd99::2/64", "dev", "veth-c", "nodad"});
            ip(gateway_, {"address", "add", std::string(gatewayUnderlay6) + "/64", "dev", "veth-g", "nodad"});
            ip(gateway_, {"address", "add", std::string(remoteEndpoint6) + "/128", "dev", "lo"});
            ip(client_, {"-6", "route", "add", "default", "via", gatewayUnderlay6});
        }
        // The peer starts last because its UAPI setup and the tsgw0 addresses come after the
        // underlay exists.
        startPeer();
    } catch (...) {
        // stopPeer returns at once when no peer was started, and deleting a namespace that was
        // never created just fails with its status ignored, so this rollback works at any point of
        // the setup.
        stopPeer();
        run("/usr/sbin/ip", {"netns", "delete", client_});
        run("/usr/sbin/ip", {"netns", "delete", gateway_});
        throw;
    }
}

NetnsHarness::~NetnsHarness() {
    stopPeer();
    run("/usr/sbin/ip", {"netns", "delete", client_});
    run("/usr/sbin/ip", {"netns", "delete", gateway_});
}

// args is taken by value so "-n <ns>" can be prepended; on failure the whole command line is
// rebuilt into the exception text.
void NetnsHarness::ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns});
    if (run("/usr/sbin/ip", args).status != 0) {
        std::string line = "ip";
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("failed: " + line);
    }
}

// Runs wireguard-go in the gateway namespace through the TESSARON_NETNS_EXEC helper.
// WG_PROCESS_FOREGROUND keeps it from daemonizing, so the returned pid stays the process that
// stopPeer signals.
void NetnsHarness::startPeer() {
    platform::SpawnOptions spawn;
    spawn.environment = platform::environmentWith({"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"});
    spawn.inheritStdio = true;
    peer_ = platform::spawnProcess(TESSARON_NETNS_EXEC, {gateway_, "/usr/bin/wireguard-go", "tsgw0"}, spawn);
    if (peer_ < 0) throw std::runtime_error("cannot start the gateway's wireguard-go");

    UapiOptions uapi;
    uapi.socketDirectory = peerSocketDirectory(peer_);
    // Polls at most 5000 times at 2 ms, about 10 s, for the socket; if it never appears, the loop
    // just ends and applyConfig is left to fail.
    for (int i = 0; i < 5000 && !UapiClient::isListening("tsgw0", uapi); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Keys go in hex, replace_peers and replace_allowed_ips drop anything from earlier, the client
    // is allowed its /32 and, with IPv6, its /128, and the final blank line ends the set
    // operation.
    UapiClient::applyConfig("tsgw0",
                            "set=1\nprivate_key=" + gatewayKeys_.privateHex +
                                "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + clientKeys_.publicHex +
                                "\nreplace_allowed_ips=true\nallowed_ip=" + clientTunnelAddress + "/32\n" +
                                (options_.ipv6 ? "allowed_ip=" + std::string(clientTunnelAddress6) + "/128\n" : "") +
                                "\n",
                            uapi);
    // tsgw0 exists only once wireguard-go runs, so the addresses and link-up follow the
    // configuration.
    ip(gateway_, {"address", "add", std::string(gatewayTunnelAddress) + "/24", "dev", "tsgw0"});
    if (options_.ipv6)
        ip(gateway_, {"address", "add", std::string(gatewayTunnelAddress6) + "/64", "dev", "tsgw0", "nodad"});
    ip(gateway_, {"link", "set", "dev", "tsgw0", "up"});
}

void NetnsHarness::stopPeer() {
    // peer_ is reset to -1 on every path out of the wait, so repeated calls become no-ops.
    if (peer_ <= 0) return;
    ::kill(peer_, SIGTERM);
    // SIGTERM gets up to 2500 polls at 2 ms, about 5 s, before SIGKILL and a blocking waitpid reap
    // the process.
    for (int i = 0; i < 2500; ++i) {
        if (::waitpid(peer_, nullptr, WNOHANG) == peer_) {
            peer_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(peer_, SIGKILL);
    ::waitpid(peer_, nullptr, 0);
    peer_ = -1;
}

std::string NetnsHarness::clientProfile(const std::string& allowedIps, const std::string& endpointHost,
                                        int keepalive) const {
    // Endpoint always uses port 51820 to match the listen_port given to the peer; with keepalive =
    // 1 the profile ends "PersistentKeepalive = 1", and zero or less leaves that line out.
    std::string text = "[Interface]\nPrivateKey = " + clientKeys_.privateKey + "\nAddress = " + clientTunnelAddress +
                       "/32\n\n[Peer]\nPublicKey = " + gatewayKeys_.publicKey + "\nEndpoint = " + endpointHost +
                       ":51820\nAllowedIPs = " + allowedIps + "\n";
    if (keepalive > 0) text += "PersistentKeepalive = " + std::to_string(keepalive) + "\n";
    return text;
}

NetnsHarness::InClient::InClient(const NetnsHarness& harness) {
    // setns moves only the calling thread, so the thread's own namespace is saved through
    // /proc/thread-self for the way back; /run/netns is where "ip netns add" keeps its named
    // namespaces.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + harness.clientNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) ::close(target);
        throw std::runtime_error("cannot enter the client namespace");
    }
    ::close(target);
}

// Without a saved handle there is nothing to go back to, and the thread stays wherever it is.
NetnsHarness::InClient::~InClient() {
    if (original_ >= 0) {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
}

} // namespace tessaron::harness
