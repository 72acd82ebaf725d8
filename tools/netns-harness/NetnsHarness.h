#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tessaron::harness {

struct KeyPair {
    std::string privateKey; // Base64, as a profile writes it
    std::string publicKey;
    std::string privateHex; // as UAPI takes it
    std::string publicHex;
};

KeyPair generateKeyPair();

bool runningAsRoot();

// Gives the calling process a mount namespace of its own with a fresh tmpfs
// on /run/wireguard, so that the wireguard-go processes it starts keep their
// control sockets apart from everyone else's. Call while single-threaded.
void isolateControlSockets();

// The result of one command: exit status and standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run(const std::string& path, const std::vector<std::string>& args);

// Two network namespaces joined by a veth pair: a client (10.99.0.2/24,
// default route via the gateway) and a gateway (10.99.0.1/24, also
// 10.98.0.1/32 on its loopback) running a peer wireguard-go "tsgw0"
// (10.77.0.1/24, UDP port 51820) that accepts the client key for 10.77.0.2/32.
// Names are unique per process and instance; the destructor stops the peer by
// its pid and deletes both namespaces.
//
// With ipv6 the same in IPv6 as well: the client fd99::2/64 with its
// default route via the gateway's fd99::1, the gateway's loopback fd98::1,
// the peer fd77::1/64 accepting fd77::2/128. underlayMtu, when given, is
// the MTU of both ends of the veth pair.
struct NetnsOptions {
    bool ipv6 = false;
    int underlayMtu = 0;
};

class NetnsHarness {
public:
    static constexpr const char* gatewayTunnelAddress = "10.77.0.1";
    static constexpr const char* clientTunnelAddress = "10.77.0.2";
    static constexpr const char* gatewayUnderlay = "10.99.0.1";
    static constexpr const char* remoteEndpoint = "10.98.0.1"; // reached only via the default route
    static constexpr const char* gatewayTunnelAddress6 = "fd77::1";
    static constexpr const char* clientTunnelAddress6 = "fd77::2";
    static constexpr const char* gatewayUnderlay6 = "fd99::1";
    static constexpr const char* remoteEndpoint6 = "fd98::1"; // reached only via the IPv6 default route

    explicit NetnsHarness(NetnsOptions options = {});
    ~NetnsHarness();
    NetnsHarness(const NetnsHarness&) = delete;
    NetnsHarness& operator=(const NetnsHarness&) = delete;

    const std::string& clientNamespace() const { return client_; }
    const std::string& gatewayNamespace() const { return gateway_; }
    const KeyPair& clientKeys() const { return clientKeys_; }
    const KeyPair& gatewayKeys() const { return gatewayKeys_; }
    pid_t peerPid() const { return peer_; }

    // A client profile for this gateway.
    std::string clientProfile(const std::string& allowedIps, const std::string& endpointHost = gatewayUnderlay,
                              int keepalive = 1) const;

    // Moves the calling thread into the client namespace until destroyed;
    // processes it starts meanwhile run there too.
    class InClient {
    public:
        explicit InClient(const NetnsHarness& harness);
        ~InClient();
        InClient(const InClient&) = delete;
        InClient& operator=(const InClient&) = delete;

    private:
        int original_ = -1;
    };

private:
    void ip(const std::string& ns, std::vector<std::string> args);
    void startPeer();
    void stopPeer();

    NetnsOptions options_;
    std::string client_, gateway_;
    KeyPair clientKeys_, gatewayKeys_;
    pid_t peer_ = -1;
};

} // namespace tessaron::harness
