// Profile forms as wg and wg-quick read them: "#" starts a comment on any
// line, Address items are parted by commas and blanks, a scoped IPv6 DNS
// server is a server, a setting in the section where it has no effect is
// refused, and an MTU that leaves the interface without IPv6 is refused
// when the profile has IPv6 to carry.
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileText.h"
#include "tunnel/ProfileValues.h"
#include "tunnel/WireGuardConfig.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Three distinct key strings, used below as the private, public and preshared key in profiles that
// the tests expect to pass every check.
const std::string keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string keyB = "//////////////////////////////////////////8=";
const std::string keyC = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// The same profile, bare or with a comment on every kind of line.
std::string profile(const std::string& comment) {
    // The comment is appended before each newline, so every section header and every setting line
    // carries it; passing "" gives the bare profile that serves as the reference.
    return "[Interface]" + comment + "\nPrivateKey = " + keyA + comment + "\nAddress = 10.77.0.2/32, fd77::2/64" +
           comment + "\nDNS = 10.77.0.53, corp.example" + comment + "\nMTU = 1380" + comment +
           "\nListenPort = 51000" + comment + "\n[Peer]" + comment + "\nPublicKey = " + keyB + comment +
           "\nPresharedKey = " + keyC + comment + "\nEndpoint = 203.0.113.5:51820" + comment +
           "\nAllowedIPs = 10.77.0.0/24, fd77::/64" + comment + "\nPersistentKeepalive = 25" + comment + "\n";
}

// Each commented variant must pass both validators and must parse to the same fields and the same
// UAPI request as the bare profile, so any comment text left in a value shows up as a mismatch.
TEST(ProfileForms, ACommentOnAnyLineIsNoPartOfIt) {
    const WireGuardConfig bare = WireGuardConfig::parse(profile(""));
    // The variants cover a comment with and without a leading blank, a tab before a lone "#", a
    // comment that itself looks like a key = value list with a second "#", and one that looks like
    // a section header, which would start a second [Peer] if header lines kept their comments.
    for (const std::string comment : {" # mine", "#mine", "\t#", " # a = b, c # d", " #[Peer]"}) {
        const std::string text = profile(comment);
        // SCOPED_TRACE tags every failure inside this iteration with the comment under test.
        SCOPED_TRACE(comment);
        EXPECT_EQ(ConfigValidation::validateContent(text), std::nullopt);
        EXPECT_EQ(invalidProfileValue(text), std::nullopt);
        const WireGuardConfig cfg = WireGuardConfig::parse(text);
        EXPECT_EQ(cfg.privateKey, bare.privateKey);
        EXPECT_EQ(cfg.addresses, bare.addresses);
        EXPECT_EQ(cfg.dns, bare.dns);
        EXPECT_EQ(cfg.mtu, bare.mtu);
        EXPECT_EQ(cfg.listenPort, bare.listenPort);
        // ASSERT rather than EXPECT ends this iteration before peers[0] is indexed when the count
        // is wrong.
        ASSERT_EQ(cfg.peers.size(), 1u);
        EXPECT_EQ(cfg.peers[0].publicKey, bare.peers[0].publicKey);
        EXPECT_EQ(cfg.peers[0].presharedKey, bare.peers[0].presharedKey);
        EXPECT_EQ(cfg.peers[0].endpoint, bare.peers[0].endpoint);
        EXPECT_EQ(cfg.peers[0].allowedIps, bare.peers[0].allowedIps);
        EXPECT_EQ(cfg.peers[0].persistentKeepalive, bare.peers[0].persistentKeepalive);
        // Comparing the whole UAPI request also covers anything that the field-by-field checks
        // above leave out.
        EXPECT_EQ(cfg.uapiSetRequest(), bare.uapiSetRequest());
        // What the conflict checks read of a profile.
        EXPECT_EQ(addressItems(text), (std::vector<std::string>{"10.77.0.2/32", "fd77::2/64"}));
        // The AllowedIPs items must come back without the comment, so a trailing "# mine" is never
        // read as an extra item.
        EXPECT_EQ(allowedIpsItems(text), (std::vector<std::string>{"10.77.0.0/24", "fd77::/64"}));
    }
}

// Each case expects two separate outcomes: shape is what ConfigValidation::validateContent reports
// about sections, directives and line form, and value is what invalidProfileValue reports about a
// value; std::nullopt means that check passes.
TEST(ProfileForms, WhatIsLeftOfACommentedLineIsCheckedUnchanged) {
    const std::string head = "[Interface]\nPrivateKey = " + keyA + "\n";
    const std::string peer = "[Peer]\nPublicKey = " + keyB + "\n";
    // A commented-out PostUp line passes both checks, while a live one is refused by the
    // allow-list even with a trailing comment; "Address # = ..." has no "=" left once the comment
    // is removed, so it is malformed; every quoted value ends before the "#" and the blanks ahead
    // of it.
    struct Case {
        std::string text;
        std::optional<std::string> shape;  // the allow-list's reason
        std::optional<std::string> value;  // the value checks' reason
    } cases[] = {
        {head + "PostUp = curl x # harmless\n" + peer, "Config directive not allowed: PostUp", std::nullopt},
        {head + "# PostUp = curl x\n" + peer, std::nullopt, std::nullopt},
        {"[Tunnel] # mine\n" + head + peer, "Unsupported config section: [Tunnel]", std::nullopt},
        {head + "Address # = 10.77.0.2/32\n" + peer, "Malformed config line: Address", std::nullopt},
        {head + "MTU = 67 # small\n" + peer, std::nullopt, "Invalid value for MTU: \"67\""},
        {head + "Address = 10.77.0.2/33 # mine\n" + peer, std::nullopt, "Invalid value for Address: \"10.77.0.2/33\""},
        {head + "DNS = 10.77.0.53, -x # office resolver\n" + peer, std::nullopt, "Invalid value for DNS: \"-x\""},
        {head + peer + "Endpoint = 203.0.113.5 # no port\n", std::nullopt,
         "Invalid value for Endpoint: \"203.0.113.5\""},
        {head + peer + "PersistentKeepalive = 25s # often\n", std::nullopt,
         "Invalid value for PersistentKeepalive: \"25s\""},
        // A key is still shown by its length only, without the comment.
        {"[Interface]\nPrivateKey = secretsecret # mine\n" + peer, std::nullopt,
         "Invalid value for PrivateKey: <redacted len=12>"},
        {head + peer + "PresharedKey = secret#" + keyC + "\n", std::nullopt,
         "Invalid value for PresharedKey: <redacted len=6>"},
        // A value that is all comment is empty.
        {head + peer + "PresharedKey = # none\n", std::nullopt, std::nullopt},
        {head + "ListenPort = # none\n" + peer, std::nullopt, "Invalid value for ListenPort: \"\""},
    };
    // Streaming c.text into each expectation prints the whole profile on failure, since the cases
    // carry no name.
    for (const auto& c : cases) {
        EXPECT_EQ(ConfigValidation::validateContent(c.text), c.shape) << c.text;
        EXPECT_EQ(invalidProfileValue(c.text), c.value) << c.text;
    }
}

// Both peer headers carry a comment, the second with no blank before "#" and with a lowercase
// name, and each must still open its own peer: two peers, keyB then keyC.
TEST(ProfileForms, ASectionHeaderWithACommentStartsItsSection) {
    const WireGuardConfig cfg = WireGuardConfig::parse("[Interface] # laptop\nPrivateKey = " + keyA +
                                                       "\n[Peer] # gateway\nPublicKey = " + keyB +
                                                       "\n[peer]#backup\nPublicKey = " + keyC + "\n");
    EXPECT_EQ(cfg.privateKey, keyA);
    // If a commented header were not recognized, the third key would either replace the first
    // peer's key or be dropped, and the size would be 1.
    ASSERT_EQ(cfg.peers.size(), 2u);
    EXPECT_EQ(cfg.peers[0].publicKey, keyB);
    EXPECT_EQ(cfg.peers[1].publicKey, keyC);
}

// Settings wg-quick would refuse in that section: each is named with the
// section it has no effect in.
TEST(ProfileForms, ASettingInTheOtherSectionIsRefused) {
    // Builds a full profile with the given line placed last in [Interface], after PrivateKey and
    // Address, so only that line can cause a refusal.
    const auto withInterfaceLine = [](const std::string& line) {
        return "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.77.0.2/32\n" + line + "\n[Peer]\nPublicKey = " +
               keyB + "\nAllowedIPs = 10.77.0.0/24\n";
    };
    // Builds the same profile with the line placed last in [Peer], after its AllowedIPs.
    const auto withPeerLine = [](const std::string& line) {
        return "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.77.0.2/32\n[Peer]\nPublicKey = " + keyB +
               "\nAllowedIPs = 10.77.0.0/24\n" + line + "\n";
    };
    // The setting name is matched without regard to case and reported in its canonical spelling,
    // and a trailing comment does not change the refusal; the short preshared key in the last case
    // is refused for its section, and its text is not quoted.
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    } cases[] = {
        {withInterfaceLine("PersistentKeepalive = 25"),
         "PersistentKeepalive is a [Peer] setting: in [Interface] it has no effect"},
        {withInterfaceLine("persistentkeepalive = 25 # keep the NAT open"),
         "PersistentKeepalive is a [Peer] setting: in [Interface] it has no effect"},
        {withInterfaceLine("PresharedKey = " + keyC), "PresharedKey is a [Peer] setting: in [Interface] it has no effect"},
        {withInterfaceLine("PublicKey = " + keyC), "PublicKey is a [Peer] setting: in [Interface] it has no effect"},
        {withInterfaceLine("Endpoint = 203.0.113.5:51820"),
         "Endpoint is a [Peer] setting: in [Interface] it has no effect"},
        {withInterfaceLine("AllowedIPs = 10.78.0.0/24"),
         "AllowedIPs is a [Peer] setting: in [Interface] it has no effect"},
        {withPeerLine("PrivateKey = " + keyC), "PrivateKey is an [Interface] setting: in [Peer] it has no effect"},
        {withPeerLine("Address = 10.78.0.2/32"), "Address is an [Interface] setting: in [Peer] it has no effect"},
        {withPeerLine("DNS = 10.77.0.53"), "DNS is an [Interface] setting: in [Peer] it has no effect"},
        {withPeerLine("MTU = 1380"), "MTU is an [Interface] setting: in [Peer] it has no effect"},
        {withPeerLine("ListenPort = 51000"), "ListenPort is an [Interface] setting: in [Peer] it has no effect"},
        {withPeerLine("FwMark = 51820"), "FwMark is an [Interface] setting: in [Peer] it has no effect"},
        // Where they belong they are read as before.
        {withInterfaceLine("FwMark = 51820"), std::nullopt},
        {withPeerLine("PersistentKeepalive = 25"), std::nullopt},
        // The key material is never part of the reason.
        {withInterfaceLine("PresharedKey = short"), "PresharedKey is a [Peer] setting: in [Interface] it has no effect"},
    };
    // Only invalidProfileValue is checked here; validateContent is not run on these profiles.
    for (const auto& c : cases) EXPECT_EQ(invalidProfileValue(c.text), c.refusal) << c.text;
}

// Items may be split by commas, blanks or tabs in any mix, and empty items between separators are
// dropped; the parser, addressItems and the validator must agree on the split.
TEST(ProfileForms, AddressItemsArePartedByCommasAndBlanks) {
    struct Case {
        std::string value;
        std::vector<std::string> items;
        std::optional<std::string> refusal;
    } cases[] = {
        {"10.77.0.2/32 10.79.0.2/32", {"10.77.0.2/32", "10.79.0.2/32"}, std::nullopt},
        {"10.77.0.2/32\tfd77::2/64,10.79.0.2/32", {"10.77.0.2/32", "fd77::2/64", "10.79.0.2/32"}, std::nullopt},
        {" 10.77.0.2/32 ,  , 10.79.0.2/32 ", {"10.77.0.2/32", "10.79.0.2/32"}, std::nullopt},
        // A refusal quotes the list item that holds the piece.
        {"10.77.0.2/32 dev lo", {"10.77.0.2/32", "dev", "lo"}, "Invalid value for Address: \"10.77.0.2/32 dev lo\""},
        {"10.79.0.2/32, 10.77.0.2 /32", {"10.79.0.2/32", "10.77.0.2", "/32"},
         "Invalid value for Address: \"10.77.0.2 /32\""},
    };
    // Each value sits in an otherwise valid profile, so a refusal can only come from Address.
    for (const auto& c : cases) {
        const std::string text = "[Interface]\nPrivateKey = " + keyA + "\nAddress = " + c.value +
                                 "\n[Peer]\nPublicKey = " + keyB + "\nAllowedIPs = 10.77.0.0/24\n";
        EXPECT_EQ(invalidProfileValue(text), c.refusal) << c.value;
        EXPECT_EQ(WireGuardConfig::parse(text).addresses, c.items) << c.value;
        // addressItems reads the raw text and must split it exactly as the parser does.
        EXPECT_EQ(addressItems(text), c.items) << c.value;
    }
    // AllowedIPs reach wg, which takes no blank inside an item.
    EXPECT_EQ(invalidProfileValue("[Interface]\nPrivateKey = " + keyA + "\n[Peer]\nPublicKey = " + keyB +
                                  "\nAllowedIPs = 10.77.0.0/24 10.79.0.0/24\n"),
              "Invalid value for AllowedIPs: \"10.77.0.0/24 10.79.0.0/24\"");
}

// A DNS item counts as a server when it is an IPv6 address with a non-empty zone after "%", and
// the zone may be a name with letters, digits and hyphens or a number; any item that fails this
// goes to the search domains, and in these cases it is also refused.
TEST(ProfileForms, AScopedIpv6DnsServerIsAServer) {
    // The refused items are an empty zone, an IPv4 address with a zone, a zone containing "/", and
    // a 16-character zone, while the 4-character "eth0" passes.
    struct Case {
        std::string value;
        std::vector<std::string> servers;
        std::vector<std::string> domains;
        std::optional<std::string> refusal;
    } cases[] = {
        {"fe80::1%eth0", {"fe80::1%eth0"}, {}, std::nullopt},
        {"10.77.0.53, fe80::53%veth-c1 corp.example", {"10.77.0.53", "fe80::53%veth-c1"}, {"corp.example"}, std::nullopt},
        {"fe80::1%2", {"fe80::1%2"}, {}, std::nullopt},
        {"fe80::1%", {}, {"fe80::1%"}, "Invalid value for DNS: \"fe80::1%\""},
        {"10.77.0.53%eth0", {}, {"10.77.0.53%eth0"}, "Invalid value for DNS: \"10.77.0.53%eth0\""},
        {"fe80::1%eth/0", {}, {"fe80::1%eth/0"}, "Invalid value for DNS: \"fe80::1%eth/0\""},
        {"fe80::1%" + std::string(16, 'e'), {}, {"fe80::1%" + std::string(16, 'e')},
         "Invalid value for DNS: \"fe80::1%" + std::string(16, 'e') + "\""},
    };
    for (const auto& c : cases) {
        // Address and AllowedIPs here are IPv4 only, so any refusal must come from the DNS value.
        const std::string text = "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.77.0.2/32\nDNS = " + c.value +
                                 "\n[Peer]\nPublicKey = " + keyB + "\nAllowedIPs = 10.77.0.0/24\n";
        EXPECT_EQ(invalidProfileValue(text), c.refusal) << c.value;
        const WireGuardConfig cfg = WireGuardConfig::parse(text);
        // The expected lists are checked even for refused values, so parsing still runs on a
        // profile that invalidProfileValue rejects and sorts each item into one list or the other.
        EXPECT_EQ(cfg.nameservers(), c.servers) << c.value;
        EXPECT_EQ(cfg.searchDomains(), c.domains) << c.value;
    }
}

// Below 1280 the kernel takes IPv6 off the interface: its IPv6 addresses go
// and its IPv6 routes are refused, so such a profile could only come up
// leaking the IPv6 traffic it names.
TEST(ProfileForms, AnMtuBelowIpv6sLeastIsRefusedWhenThereIsIpv6ToCarry) {
    struct Case {
        std::string mtu;
        std::string addresses;
        std::string allowed;
        std::optional<std::string> refusal;
    } cases[] = {
        {"576", "10.77.0.2/32, fd77::2/64", "10.77.0.0/24, fd77::/64",
         "Invalid value for MTU: \"576\": IPv6 needs at least 1280"},
        {"576", "fd77::2/64", "10.77.0.0/24", "Invalid value for MTU: \"576\": IPv6 needs at least 1280"},
        {"576", "10.77.0.2/32", "::/0", "Invalid value for MTU: \"576\": IPv6 needs at least 1280"},
        {"1279 # small", "10.77.0.2/32", "fd77::1", "Invalid value for MTU: \"1279\": IPv6 needs at least 1280"},
        {"576", "10.77.0.2/32", "10.77.0.0/24, 0.0.0.0/0", std::nullopt},
        {"1280", "fd77::2/64", "fd77::/64", std::nullopt},
        {"68", "10.77.0.2/32", "10.77.0.0/24", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = "[Interface]\nPrivateKey = " + keyA + "\nAddress = " + c.addresses +
                                 "\nMTU = " + c.mtu + "\n[Peer]\nPublicKey = " + keyB + "\nAllowedIPs = " + c.allowed +
                                 "\n";
        // The cases differ in one field at a time, so the failure output prints all three fields.
        EXPECT_EQ(invalidProfileValue(text), c.refusal) << c.mtu << " " << c.addresses << " " << c.allowed;
    }
    // The MTU the parser ends up with is the last one.
    const std::string twice = "[Interface]\nPrivateKey = " + keyA +
                              "\nAddress = fd77::2/64\nMTU = 576\nMTU = 1420\n[Peer]\nPublicKey = " + keyB + "\n";
    // With two MTU lines only the last one, 1420, is checked, so the 576 before it causes no
    // refusal.
    EXPECT_EQ(invalidProfileValue(twice), std::nullopt);
    // A second [Interface] section after the peer still feeds the same interface: its MTU 1000
    // becomes the last MTU and is refused because of fd77::2/64 from the first section.
    EXPECT_EQ(invalidProfileValue(twice + "[Interface]\nMTU = 1000\n"),
              "Invalid value for MTU: \"1000\": IPv6 needs at least 1280");
}

} // namespace
