/*
 * Exercises WireGuardConfig on wg-quick style profile text: parsing sections and keys, strict
 * numbers, parse errors, and turning a parsed config into the UAPI set request that uapiSetRequest
 * returns. Tests build text from three fixed keys, parse it, then check either the parsed fields
 * or the exact request text. Endpoint lookups go through a HostResolver: fixedResolver gives
 * canned answers and can record each name asked, so tests can tell whether a lookup happened and
 * how often. One test uses systemHostResolver on localhost. Another checks the parser against
 * ConfigValidation::validateContent.
 */
#include "tunnel/WireGuardConfig.h"

#include "tunnel/ConfigValidation.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Each key is paired with the hex text the set request carries where that key was written. The
// request tests compare against the hex, so a changed key needs its partner changed too.
const std::string keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string hexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string keyB = "//////////////////////////////////////////8=";
const std::string hexB = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
const std::string keyC = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
const std::string hexC = "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";

// Answers for the names a test knows; never asks a real resolver.
HostResolver fixedResolver(std::map<std::string, std::string> answers, std::vector<std::string>* asked = nullptr) {
    // The map is moved into the lambda, so it outlives the call. asked is kept as a raw pointer,
    // so the caller's vector must outlive every use of the resolver.
    return [answers = std::move(answers), asked](const std::string& host) -> std::optional<std::string> {
        // Every host is recorded before the lookup, including names with no answer. A name asked
        // twice therefore appears twice.
        if (asked) asked->push_back(host);
        auto it = answers.find(host);
        // A name missing from the map gives nullopt. The endpoint cases show that the endpoint is
        // then written unchanged.
        if (it == answers.end()) return std::nullopt;
        return it->second;
    };
}

// interfaceExtra goes after the PrivateKey line and before [Peer]; peerLines goes after the peer's
// PublicKey. Each argument must end its own lines with a line feed. For example, profile("", "MTU
// = 1\n") yields five lines.
std::string profile(const std::string& peerLines, const std::string& interfaceExtra = "") {
    return "[Interface]\nPrivateKey = " + keyA + "\n" + interfaceExtra + "[Peer]\nPublicKey = " + keyB + "\n" +
           peerLines;
}

// The default resolver answers nothing, so every named endpoint is left as written.
std::string setText(const std::string& text, const HostResolver& resolver = fixedResolver({})) {
    return WireGuardConfig::parse(text).uapiSetRequest(resolver);
}

// Covers names matched without regard to case ("[PEER]", "allowedips"), blanks and tabs trimmed
// around keys and values, a leading plus on a number, repeated Address and AllowedIPs lines
// appending, and a second peer that has only a PublicKey.
TEST(WireGuardConfig, ParsesEveryKnownKey) {
    auto cfg = WireGuardConfig::parse("# comment\n"
                                      "[Interface]\n"
                                      "  PrivateKey\t= " + keyA + "  \n"
                                      "Address = 10.0.0.2/32, fd00::2/128\n"
                                      "Address = 10.0.1.2/24\n"
                                      "DNS = 10.0.0.1, corp.example, fd00::53\n"
                                      "MTU = 1380\n"
                                      "ListenPort = +51820\n"
                                      "FwMark = 7\n"
                                      "[PEER]\n"
                                      "PublicKey = " + keyB + "\n"
                                      "PresharedKey = " + keyC + "\n"
                                      "Endpoint = 203.0.113.5:51820\n"
                                      "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                      "allowedips = a, ,b\n"
                                      "PersistentKeepalive = 25\n"
                                      "[Peer]\n"
                                      "PublicKey = " + keyC + "\n");
    EXPECT_EQ(cfg.privateKey, keyA);
    EXPECT_EQ(cfg.addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128", "10.0.1.2/24"}));
    EXPECT_EQ(cfg.dns, (std::vector<std::string>{"10.0.0.1", "corp.example", "fd00::53"}));
    // nameservers() keeps the DNS items that are addresses, IPv4 and IPv6 alike. searchDomains()
    // keeps the rest. Both keep the written order.
    EXPECT_EQ(cfg.nameservers(), (std::vector<std::string>{"10.0.0.1", "fd00::53"}));
    EXPECT_EQ(cfg.searchDomains(), (std::vector<std::string>{"corp.example"}));
    EXPECT_EQ(cfg.mtu, 1380);
    EXPECT_EQ(cfg.listenPort, 51820);
    ASSERT_EQ(cfg.peers.size(), 2u);
    EXPECT_EQ(cfg.peers[0].publicKey, keyB);
    EXPECT_EQ(cfg.peers[0].presharedKey, keyC);
    EXPECT_EQ(cfg.peers[0].endpoint, "203.0.113.5:51820");
    // Unlike DNS items, AllowedIPs keeps the empty item between the commas of "a, ,b" as "".
    EXPECT_EQ(cfg.peers[0].allowedIps, (std::vector<std::string>{"0.0.0.0/0", "::/0", "a", "", "b"}));
    EXPECT_EQ(cfg.peers[0].persistentKeepalive, 25);
    EXPECT_EQ(cfg.peers[1].publicKey, keyC);
    // A peer with no Endpoint line leaves the optional empty.
    EXPECT_FALSE(cfg.peers[1].endpoint);
}

// DNS items are parted by commas and by blanks, as wg-quick parts them, so
// that two servers written with a space between are both set.
TEST(WireGuardConfig, DnsItemsArePartedByCommasAndBlanks) {
    struct Case {
        std::string value;
        std::vector<std::string> servers;
        std::vector<std::string> domains;
    } cases[] = {
        {"10.77.0.53 10.77.0.54", {"10.77.0.53", "10.77.0.54"}, {}},
        {"10.77.0.53,10.77.0.54 corp.example\t fd00::53", {"10.77.0.53", "10.77.0.54", "fd00::53"}, {"corp.example"}},
        {" , corp.example,, ", {}, {"corp.example"}},
    };
    // The third case shows that pieces left empty after splitting on commas and blanks are
    // dropped, so only the domain remains.
    for (const auto& c : cases) {
        const auto cfg = WireGuardConfig::parse("[Interface]\nPrivateKey = " + keyA + "\nDNS = " + c.value +
                                                "\n[Peer]\nPublicKey = " + keyB + "\n");
        EXPECT_EQ(cfg.nameservers(), c.servers) << c.value;
        EXPECT_EQ(cfg.searchDomains(), c.domains) << c.value;
    }
}

TEST(WireGuardConfig, SectionRules) {
    // A PrivateKey in a peer and a PublicKey in the interface are passed over;
    // "[Interface]" after a peer does not close it, and its keys are ignored.
    auto cfg = WireGuardConfig::parse("[Interface]\nPublicKey = " + keyC + "\nPrivateKey = " + keyA +
                                      "\n[Peer]\nPrivateKey = " + keyC + "\nPublicKey = " + keyB +
                                      "\n[Interface]\nEndpoint = 1.2.3.4:1\nMTU = 1000\n");
    EXPECT_EQ(cfg.privateKey, keyA);
    ASSERT_EQ(cfg.peers.size(), 1u);
    EXPECT_EQ(cfg.peers[0].publicKey, keyB);
    EXPECT_FALSE(cfg.peers[0].endpoint);
    EXPECT_EQ(cfg.mtu, 1000);

    // Keys before any section count nowhere.
    EXPECT_THROW(WireGuardConfig::parse("PrivateKey = " + keyA + "\n[Peer]\n"), WireGuardConfig::ParseError);
}

TEST(WireGuardConfig, KeysMatchAsValidationLowerCasesThem) {
    // U+212A KELVIN SIGN lower-cases to "k": the validation accepts these
    // directives, so the parser must not pass them over.
    const std::string kelvin = "\xE2\x84\xAA";
    const std::string text = "[Interface]\nPrivate" + kelvin + "ey = " + keyA + "\n[Peer]\nPublic" + kelvin +
                             "ey = " + keyB + "\nPreshared" + kelvin + "ey = " + keyC + "\nPersistent" + kelvin +
                             "eepalive = 25\n";
    // Asserting validation first binds the two checks: if validateContent ever rejected this text,
    // the test stops instead of checking the parser against input nothing accepts.
    ASSERT_EQ(ConfigValidation::validateContent(text), std::nullopt);
    auto cfg = WireGuardConfig::parse(text);
    EXPECT_EQ(cfg.privateKey, keyA);
    ASSERT_EQ(cfg.peers.size(), 1u);
    EXPECT_EQ(cfg.peers[0].publicKey, keyB);
    EXPECT_EQ(cfg.peers[0].presharedKey, keyC);
    EXPECT_EQ(cfg.peers[0].persistentKeepalive, 25);
}

// mtu and listenPort are int64 optionals. A later bad line clears an earlier good one, as in "MTU
// = 1420" then "MTU = x". Inner blanks, a lone sign and two signs all give none. The range is
// exactly int64: 9223372036854775808, one past INT64_MAX, gives none. Negative values are kept.
TEST(WireGuardConfig, NumbersAreStrict) {
    struct Case {
        const char* lines;
        std::optional<int64_t> mtu, port;
    } cases[] = {
        {"MTU = 1420\nMTU = x\n", std::nullopt, std::nullopt},
        {"ListenPort = +51820\n", std::nullopt, 51820},
        {"ListenPort = 51 820\n", std::nullopt, std::nullopt},
        {"MTU = -5\n", -5, std::nullopt},
        {"MTU = 9223372036854775807\n", INT64_MAX, std::nullopt},
        {"MTU = 9223372036854775808\n", std::nullopt, std::nullopt},
        {"MTU = -9223372036854775808\n", INT64_MIN, std::nullopt},
        {"MTU =\n", std::nullopt, std::nullopt},
        {"MTU = +\n", std::nullopt, std::nullopt},
        {"MTU = +-3\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The case lines go into the interface section through profile's interfaceExtra.
        auto cfg = WireGuardConfig::parse(profile("", c.lines));
        EXPECT_EQ(cfg.mtu, c.mtu) << c.lines;
        EXPECT_EQ(cfg.listenPort, c.port) << c.lines;
    }
}

// The empty text reports noPrivateKey, not noPeers, so the private key is checked first.
TEST(WireGuardConfig, ParseErrors) {
    struct Case {
        std::string text;
        WireGuardConfig::ParseError::Kind kind;
        const char* description;
    } cases[] = {
        {"[Peer]\nPublicKey = " + keyB + "\n", WireGuardConfig::ParseError::Kind::noPrivateKey,
         "config has no [Interface] PrivateKey"},
        {"[Interface]\nPrivateKey = " + keyA + "\n", WireGuardConfig::ParseError::Kind::noPeers,
         "config has no [Peer] section"},
        {"", WireGuardConfig::ParseError::Kind::noPrivateKey, "config has no [Interface] PrivateKey"},
        // CR LF ends lines as LF does.
        {"[Interface]\r\nPrivateKey = " + keyA + "\r\n", WireGuardConfig::ParseError::Kind::noPeers,
         "config has no [Peer] section"},
    };
    for (const auto& c : cases) {
        try {
            WireGuardConfig::parse(c.text);
            // ADD_FAILURE lets the remaining cases still run after one text parses.
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const WireGuardConfig::ParseError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.describe(), c.description);
        }
    }
}

// The seven lines are set, private_key, replace_peers, public_key, replace_allowed_ips and one
// allowed_ip per item. An empty line then ends the request. No optional line appears, because the
// profile sets none.
TEST(WireGuardConfig, MinimalSetTextHasSevenLines) {
    EXPECT_EQ(setText(profile("AllowedIPs = 10.0.0.0/24, 10.1.0.0/16\n")),
              "set=1\nprivate_key=" + hexA + "\nreplace_peers=true\npublic_key=" + hexB +
                  "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=10.1.0.0/16\n\n");
}

// wireguard-go takes an allowed IP only with its prefix: an address written
// without one goes to it as the one host; anything else as written.
TEST(WireGuardConfig, AnAllowedIpWithoutPrefixIsTheOneHost) {
    EXPECT_EQ(setText(profile("AllowedIPs = 10.77.0.1, fd00::1, 10.0.0.0/24, ::ffff:10.0.0.1, host\n")),
              "set=1\nprivate_key=" + hexA + "\nreplace_peers=true\npublic_key=" + hexB +
                  "\nreplace_allowed_ips=true\nallowed_ip=10.77.0.1/32\nallowed_ip=fd00::1/128\n"
                  "allowed_ip=10.0.0.0/24\nallowed_ip=::ffff:10.0.0.1/128\nallowed_ip=host\n\n");
}

TEST(WireGuardConfig, FullSetTextInTableOrder) {
    std::vector<std::optional<std::string>> resolved;
    // listen_port follows private_key. MTU, DNS and Address add no line. The /40 on an IPv4 range
    // passes unchecked. In the second peer, the empty PresharedKey adds nothing, but the empty
    // Endpoint still writes "endpoint=".
    auto text = WireGuardConfig::parse(profile("PresharedKey = " + keyC +
                                               "\nEndpoint = vpn.example:51820\nPersistentKeepalive = 25\n"
                                               "AllowedIPs = 10.0.0.0/40\n[Peer]\nPublicKey = " + keyC +
                                               "\nPresharedKey =\nEndpoint =\n",
                                               "ListenPort = 51000\nMTU = 1400\nDNS = 10.0.0.1\nAddress = 10.0.0.2\n"))
                    .uapiSetRequest(fixedResolver({{"vpn.example", "198.51.100.7"}}), &resolved);
    EXPECT_EQ(text, "set=1\nprivate_key=" + hexA + "\nlisten_port=51000\nreplace_peers=true\npublic_key=" + hexB +
                        "\npreshared_key=" + hexC +
                        "\nendpoint=198.51.100.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                        "allowed_ip=10.0.0.0/40\npublic_key=" + hexC + "\nendpoint=\nreplace_allowed_ips=true\n\n");
    // resolved gets one entry per peer with an Endpoint line, holding the endpoint as written into
    // the request: the resolved one first, then "" for the empty one.
    EXPECT_EQ(resolved, (std::vector<std::optional<std::string>>{"198.51.100.7:51820", ""}));
}

// The cases show a lookup only where the host is not an IP literal: a bracketed IPv6 address with
// a non-empty zone counts as one, while "[fe80::1%]" with an empty zone is looked up.
// "vpn.example" without a port is never looked up. An IPv6 answer is bracketed before the port.
TEST(WireGuardConfig, EndpointResolution) {
    struct Case {
        const char* endpoint;
        const char* written;
        bool looksUp;
    } cases[] = {
        {"203.0.113.5:51820", "203.0.113.5:51820", false},
        {"[fd00::1]:51820", "[fd00::1]:51820", false}, // an IPv6 address, written as wg writes it
        {"vpn.example:51820", "198.51.100.7:51820", true},
        {"unknown.example:51820", "unknown.example:51820", true},
        {"vpn.example", "vpn.example", false},
        {"fd00::1", "fd00::1", true},
        // An IPv6 address with its zone is an address, as wireguard-go takes it.
        {"[fe80::1%veth-c]:51820", "[fe80::1%veth-c]:51820", false},
        {"[fe80::1%]:51820", "[fe80::1%]:51820", true},
        // A name whose address is IPv6 is written at it in brackets.
        {"six.example:51820", "[fd00::7]:51820", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        auto text = setText(profile(std::string("Endpoint = ") + c.endpoint + "\n"),
                            fixedResolver({{"vpn.example", "198.51.100.7"}, {"six.example", "fd00::7"}}, &asked));
        // Matching with a line feed on both sides requires the whole endpoint line to equal the
        // expected text, not just a prefix of it.
        EXPECT_NE(text.find(std::string("\nendpoint=") + c.written + "\n"), std::string::npos) << c.endpoint;
        EXPECT_EQ(!asked.empty(), c.looksUp) << c.endpoint;
    }
}

// The names looked up ahead of the set request are those it asks for.
TEST(WireGuardConfig, EndpointNamesAreThoseTheSetRequestLooksUp) {
    const std::string text = "[Interface]\nPrivateKey = " + keyA + "\n[Peer]\nPublicKey = " + keyB +
                             "\nEndpoint = b.example:1\n[Peer]\nPublicKey = " + keyC +
                             "\nEndpoint = 203.0.113.5:51820\n[Peer]\nPublicKey = " + keyA +
                             "\nEndpoint = a.example:2\n[Peer]\nPublicKey = " + keyB +
                             "\nEndpoint = b.example:3\n[Peer]\nPublicKey = " + keyC +
                             "\nEndpoint = [fd98::1]:51820\n[Peer]\nPublicKey = " + keyA + "\nEndpoint = bare\n";
    const WireGuardConfig cfg = WireGuardConfig::parse(text);
    std::vector<std::string> asked;
    cfg.uapiSetRequest(fixedResolver({}, &asked));
    // endpointNames() lists each name once, in first-seen order, skipping IP literals and the
    // portless "bare". The set request asks once per peer, so b.example is asked twice.
    EXPECT_EQ(cfg.endpointNames(), (std::vector<std::string>{"b.example", "a.example"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"b.example", "a.example", "b.example"}));
}

// The system's own resolver, with the one name every host answers itself
// (from /etc/hosts, no traffic leaves the machine).
TEST(WireGuardConfig, TheSystemResolverAnswersLocalhost) {
    EXPECT_EQ(systemHostResolver("localhost"), "127.0.0.1");
    std::vector<std::optional<std::string>> resolved;
    const std::string text =
        WireGuardConfig::parse(profile("Endpoint = localhost:51820\n")).uapiSetRequest(systemHostResolver, &resolved);
    EXPECT_NE(text.find("\nendpoint=127.0.0.1:51820\n"), std::string::npos) << text;
    // A single peer gives a single entry: the endpoint with the looked-up address in place of
    // "localhost".
    EXPECT_EQ(resolved, (std::vector<std::optional<std::string>>{"127.0.0.1:51820"}));
}

// parse accepts each of these texts; the key check and its error come only from uapiSetRequest.
// The reported length counts characters as shown. Four Cyrillic letters give 4. "cafe" plus a
// combining accent gives 4. A flag made of two regional indicators counts 1, so with ten key
// characters it gives 11. A missing or empty key reports 0.
TEST(WireGuardConfig, BadKeysNeverShowTheKey) {
    struct Case {
        std::string interfaceKey, peerLines;
        size_t reportedLength;
    } cases[] = {
        {keyA, "", 0},                                            // peer without PublicKey
        {"", "PublicKey = " + keyB + "\n", 0},                    // empty private key counts as set
        {keyA.substr(0, 43), "PublicKey = " + keyB + "\n", 43},   // unpadded
        {keyA, "PublicKey = " + keyB.substr(0, 40) + "====\n", 44},
        {keyA, "PublicKey = " + keyB + "\nPresharedKey = AAAA\n", 4}, // decodes to 3 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=AAAA", "PublicKey = " + keyB + "\n", 48},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd Hh8=", "PublicKey = " + keyB + "\n", 45},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8-", "PublicKey = " + keyB + "\n", 44},
        // Characters as the user sees them, not bytes or code points.
        {"\u043a\u043b\u044e\u0447", "PublicKey = " + keyB + "\n", 4},
        {"cafe\u0301", "PublicKey = " + keyB + "\n", 4},
        {keyA, "PublicKey = \U0001F1E9\U0001F1EA" + keyB.substr(0, 10) + "\n", 11},
    };
    for (const auto& c : cases) {
        // Building the text inline lets the private key be empty or malformed, which profile()
        // cannot express.
        auto cfg = WireGuardConfig::parse("[Interface]\nPrivateKey = " + c.interfaceKey + "\n[Peer]\n" + c.peerLines);
        try {
            cfg.uapiSetRequest(fixedResolver({}));
            ADD_FAILURE() << "accepted " << c.interfaceKey << " / " << c.peerLines;
        } catch (const WireGuardConfig::ParseError& e) {
            EXPECT_EQ(e.kind(), WireGuardConfig::ParseError::Kind::badKey);
            EXPECT_EQ(e.describe(),
                      "not a valid base64 WireGuard key: <redacted len=" + std::to_string(c.reportedLength) + ">");
        }
    }
}

// The value is split at the first '=' only, so "1=2" survives. Its case is kept, even though key
// names are matched without case.
TEST(WireGuardConfig, ValuesKeepCaseAndInnerEquals) {
    auto cfg = WireGuardConfig::parse(profile("Endpoint = VPN.Example:1=2\n"));
    EXPECT_EQ(cfg.peers[0].endpoint, "VPN.Example:1=2");
    EXPECT_EQ(cfg.privateKey, keyA);
}

TEST(WireGuardConfig, EndpointHost) {
    struct Case {
        std::optional<std::string> endpoint, host;
    } cases[] = {
        {"203.0.113.5:51820", "203.0.113.5"}, {"[fd00::1]:51820", "[fd00"}, {"vpn.example:1", "vpn.example"},
        {":51820", "51820"},                 {"", std::nullopt},           {":::", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // value_or names the missing-endpoint case in a failure message, since an optional cannot be
    // streamed directly.
    for (const auto& c : cases) EXPECT_EQ(endpointHostOf(c.endpoint), c.host) << c.endpoint.value_or("(none)");
}

} // namespace
