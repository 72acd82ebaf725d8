// A profile's values judged as wireguard-go and ip take them at connect, so
// that an upload holding one they would refuse is refused at once. The
// values refused below were each tried with Debian's wireguard-go and ip.
#include "tunnel/ProfileValues.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

const std::string keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string keyB = "//////////////////////////////////////////8=";

// A usable profile with one line replaced: line is put into the section
// named, after that section's usual lines.
std::string profileWith(const std::string& interfaceLine, const std::string& peerLine = "") {
    return "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.0.0.2/32\n" + interfaceLine + "\n[Peer]\nPublicKey = " +
           keyB + "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 10.1.0.0/24\n" + peerLine + "\n";
}

TEST(ProfileValues, InterfaceValueTable) {
    struct Case {
        std::string line;
        std::optional<std::string> refusal;
    } cases[] = {
        {"", std::nullopt},
        {"PrivateKey = " + keyB, std::nullopt},
        {"PrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "Invalid value for PrivateKey: <redacted len=43>"},
        {"PrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "Invalid value for PrivateKey: <redacted len=44>"},
        {"PrivateKey = short", "Invalid value for PrivateKey: <redacted len=5>"},
        {"PrivateKey =", "Invalid value for PrivateKey: <redacted len=0>"},
        {"Address = 10.0.0.3", std::nullopt},
        {"Address = 10.0.0.3/24, fd00::3/64", std::nullopt},
        {"Address = 10.0.0.3/24,", std::nullopt},
        {"Address = 10.77.0.0/24 dev lo table 5", "Invalid value for Address: \"10.77.0.0/24 dev lo table 5\""},
        {"Address = 10.0.0.3/33", "Invalid value for Address: \"10.0.0.3/33\""},
        {"Address = 10.0.0.3/24, -x", "Invalid value for Address: \"-x\""},
        {"Address = 10.0.0.3/+24", "Invalid value for Address: \"10.0.0.3/+24\""},
        {"MTU = 1420", std::nullopt},
        {"MTU = 68", std::nullopt},
        {"MTU = 65535", std::nullopt},
        {"MTU = +1280", std::nullopt},
        {"MTU = 67", "Invalid value for MTU: \"67\""},
        {"MTU = 65536", "Invalid value for MTU: \"65536\""},
        {"MTU = -1", "Invalid value for MTU: \"-1\""},
        {"MTU = x", "Invalid value for MTU: \"x\""},
        {"ListenPort = 0", std::nullopt},
        {"ListenPort = 65535", std::nullopt},
        {"ListenPort = 65536", "Invalid value for ListenPort: \"65536\""},
        {"ListenPort = -1", "Invalid value for ListenPort: \"-1\""},
        {"ListenPort = 51 820", "Invalid value for ListenPort: \"51 820\""},
        {"ListenPort =", "Invalid value for ListenPort: \"\""},
        // The quoting escapes what could end a line or turn it around.
        {"ListenPort = 1\u2028x\u202e", "Invalid value for ListenPort: \"1\\u2028x\\u202e\""},
        // Neither reaches wireguard-go or ip.
        {"FwMark = anything", std::nullopt},
        {"DNS = 10.0.0.1, corp.example", std::nullopt},
        {"DNS = 10.0.0.1", std::nullopt},
        {"DNS = fd00::53, corp.example., _srv.corp-1.example", std::nullopt},
        // Blanks part items as commas do, as wg-quick reads them.
        {"DNS = 10.77.0.53 10.77.0.54", std::nullopt},
        {"DNS = 10.77.0.53\tcorp.example, 10.77.0.54", std::nullopt},
        {"DNS =", std::nullopt},
        // A comment after a value is no part of it, as wg-quick reads it.
        {"DNS = 10.77.0.53 # office resolver", std::nullopt},
        {"DNS = 10.0.0.1, corp.example #x", std::nullopt},
        {"DNS = 10.0.0.300", "Invalid value for DNS: \"10.0.0.300\""},
        {"DNS = 10.0.0.1/32", "Invalid value for DNS: \"10.0.0.1/32\""},
        {"DNS = fe80::1%eth0", std::nullopt},
        {"DNS = -x", "Invalid value for DNS: \"-x\""},
        {"DNS = b\u00fcro.example", "Invalid value for DNS: \"b\u00fcro.example\""},
        {"DNS = a..b", "Invalid value for DNS: \"a..b\""},
        {"PublicKey = not a key", "PublicKey is a [Peer] setting: in [Interface] it has no effect"},
    };
    for (const auto& c : cases) EXPECT_EQ(invalidProfileValue(profileWith(c.line)), c.refusal) << c.line;
}

TEST(ProfileValues, PeerValueTable) {
    struct Case {
        std::string line;
        std::optional<std::string> refusal;
    } cases[] = {
        {"PublicKey = " + keyA, std::nullopt},
        {"PublicKey = not-a-key", "Invalid value for PublicKey: \"not-a-key\""},
        {"PublicKey =", "Invalid value for PublicKey: \"\""},
        {"PresharedKey =", std::nullopt},
        {"PresharedKey = " + keyA, std::nullopt},
        {"PresharedKey = secretsecret", "Invalid value for PresharedKey: <redacted len=12>"},
        {"Endpoint = vpn.example.com:51820", std::nullopt},
        {"Endpoint = vpn_1.example.com.:51820", std::nullopt},
        {"Endpoint = [fd00::1]:51820", std::nullopt},
        {"Endpoint = [fe80::1%eth0]:51820", std::nullopt},
        {"Endpoint = 203.0.113.5:0", std::nullopt},
        {"Endpoint = 203.0.113.5:051820", std::nullopt},
        {"Endpoint = -x:51820", "Invalid value for Endpoint: \"-x:51820\""},
        {"Endpoint = x-:51820", "Invalid value for Endpoint: \"x-:51820\""},
        {"Endpoint = a..b:51820", "Invalid value for Endpoint: \"a..b:51820\""},
        {"Endpoint = 203.0.113.5", "Invalid value for Endpoint: \"203.0.113.5\""},
        {"Endpoint = 203.0.113.5:", "Invalid value for Endpoint: \"203.0.113.5:\""},
        {"Endpoint = 203.0.113.5:+5", "Invalid value for Endpoint: \"203.0.113.5:+5\""},
        {"Endpoint = 203.0.113.5:65536", "Invalid value for Endpoint: \"203.0.113.5:65536\""},
        {"Endpoint = fd00::1:51820", "Invalid value for Endpoint: \"fd00::1:51820\""},
        {"Endpoint = [fd00::1:51820", "Invalid value for Endpoint: \"[fd00::1:51820\""},
        {"Endpoint = [vpn.example.com]:51820", "Invalid value for Endpoint: \"[vpn.example.com]:51820\""},
        {"Endpoint = host name:51820", "Invalid value for Endpoint: \"host name:51820\""},
        {"Endpoint = b\u00fcro.example:51820", "Invalid value for Endpoint: \"b\u00fcro.example:51820\""},
        {"Endpoint =", "Invalid value for Endpoint: \"\""},
        {"AllowedIPs = 0.0.0.0/0, ::/0", std::nullopt},
        {"AllowedIPs = 10.2.0.1/24", std::nullopt},
        {"AllowedIPs =", std::nullopt},
        {"AllowedIPs = 10.77.0.0/24 dev lo table 5", "Invalid value for AllowedIPs: \"10.77.0.0/24 dev lo table 5\""},
        {"AllowedIPs = 10.77.0.0/24 x", "Invalid value for AllowedIPs: \"10.77.0.0/24 x\""},
        {"AllowedIPs = 10.2.0.0/16, 10.77.0.0/24 x", "Invalid value for AllowedIPs: \"10.77.0.0/24 x\""},
        // An address without prefix is the one host.
        {"AllowedIPs = 10.2.0.1, fd00::1", std::nullopt},
        {"AllowedIPs = 10.2.0.1/", "Invalid value for AllowedIPs: \"10.2.0.1/\""},
        {"AllowedIPs = 010.2.0.0/16", "Invalid value for AllowedIPs: \"010.2.0.0/16\""},
        {"AllowedIPs = fd00::/129", "Invalid value for AllowedIPs: \"fd00::/129\""},
        {"AllowedIPs = -reject", "Invalid value for AllowedIPs: \"-reject\""},
        {"PersistentKeepalive = 25", std::nullopt},
        {"PersistentKeepalive = 0", std::nullopt},
        {"PersistentKeepalive = 65535", std::nullopt},
        {"PersistentKeepalive = off", std::nullopt},
        {"PersistentKeepalive = 65536", "Invalid value for PersistentKeepalive: \"65536\""},
        {"PersistentKeepalive = -5", "Invalid value for PersistentKeepalive: \"-5\""},
        {"PersistentKeepalive = 25s", "Invalid value for PersistentKeepalive: \"25s\""},
        // wg refuses it in this section, whatever its value.
        {"MTU = x", "MTU is an [Interface] setting: in [Peer] it has no effect"},
    };
    for (const auto& c : cases) EXPECT_EQ(invalidProfileValue(profileWith("", c.line)), c.refusal) << c.line;
}

// The device holds one peer per public key, with the allowed IPs of the
// last section that names it; routes for the earlier section's networks
// would lead into the tunnel and nowhere. The reason names the sections by
// position, never the key.
TEST(ProfileValues, APublicKeyInTwoPeerSectionsIsRefused) {
    const std::string keyC = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const auto peer = [](const std::string& key, const std::string& allowed) {
        return "[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + allowed + "\n";
    };
    const std::string head = "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.0.0.2/32\n";
    // The last character of a key carries four bits that no key uses: two
    // texts that differ only there are one key.
    const std::string keyBOtherTail = "//////////////////////////////////////////9=";
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    } cases[] = {
        {head + peer(keyB, "10.1.0.0/24") + peer(keyC, "10.2.0.0/24"), std::nullopt},
        {head + peer(keyB, "10.1.0.0/24") + peer(keyB, "10.2.0.0/24"),
         "Duplicate peer: [Peer] 2 has the same PublicKey as [Peer] 1"},
        {head + peer(keyC, "10.3.0.0/24") + peer(keyB, "10.1.0.0/24") + peer(keyC, "10.4.0.0/24") +
             peer(keyB, "10.2.0.0/24"),
         "Duplicate peer: [Peer] 3 has the same PublicKey as [Peer] 1"},
        {head + peer(keyB, "10.1.0.0/24") + peer(keyBOtherTail, "10.2.0.0/24"),
         "Duplicate peer: [Peer] 2 has the same PublicKey as [Peer] 1"},
        // A value refused comes first, wherever it stands.
        {head + peer(keyB, "10.1.0.0/24") + peer(keyB, "10.2.0.0/24") + "Endpoint = -x:1\n",
         "Invalid value for Endpoint: \"-x:1\""},
        // The key a section ends up with is its last PublicKey line, as the parser reads it.
        {head + peer(keyB, "10.1.0.0/24") + "PublicKey = " + keyC + "\n" + peer(keyB, "10.2.0.0/24"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto refusal = invalidProfileValue(c.text);
        EXPECT_EQ(refusal, c.refusal) << c.text;
        if (refusal) EXPECT_EQ(refusal->find(keyB.substr(0, 10)), std::string::npos);
    }
}

TEST(ProfileValues, TheFirstRefusalInTextOrderAndOnlyWhatTheParserReads) {
    // Before the first section nothing is read.
    EXPECT_EQ(invalidProfileValue("MTU = x\n" + profileWith("")), std::nullopt);
    // Keys and section names in any case, values trimmed as parsed.
    EXPECT_EQ(invalidProfileValue(profileWith("mtu =\t65536 ")), "Invalid value for MTU: \"65536\"");
    EXPECT_EQ(invalidProfileValue(profileWith("MTU = 1", "ENDPOINT = -x:1")), "Invalid value for MTU: \"1\"");
    // CR LF ends a line as LF does.
    EXPECT_EQ(invalidProfileValue("[Interface]\r\nMTU = 1420\r\n"), std::nullopt);
    EXPECT_EQ(invalidProfileValue("[Interface]\r\nMTU = 1420\r\nMTU = 20\r\n"), "Invalid value for MTU: \"20\"");
}

} // namespace
