// A profile saved with CR LF line ends, as Windows saves text, reads as the
// same profile with LF line ends to every reader of profile text.
#include "base/Log.h"
#include "tunnel/ConfigValidation.h"
#include "tunnel/ProfileText.h"
#include "tunnel/ProfileValues.h"
#include "tunnel/TunnelRoutes.h"
#include "tunnel/WireGuardConfig.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

const std::string keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string keyB = "//////////////////////////////////////////8=";
const std::string keyC = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// What the tunnel would be given: the set request (names not looked up) and
// the interface's values, or the parser's refusal.
std::string asParsed(const std::string& text) {
    try {
        const WireGuardConfig cfg = WireGuardConfig::parse(text);
        std::string out = cfg.uapiSetRequest([](const std::string&) { return std::nullopt; });
        for (const auto& a : cfg.addresses) out += "address " + a + "\n";
        for (const auto& d : cfg.dns) out += "dns " + d + "\n";
        if (cfg.mtu) out += "mtu " + std::to_string(*cfg.mtu) + "\n";
        return out;
    } catch (const Error& e) {
        return e.describe();
    }
}

TEST(ProfileLineEnds, CrLfReadsAsLf) {
    const struct {
        const char* name;
        std::string profile;
        std::optional<std::string> refusal; // of the validation or the value checks
    } cases[] = {
        {"every directive",
         "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.77.0.2/32, fd00:77::2/128\nDNS = 10.77.0.53, corp\n"
             "MTU = 1380\nListenPort = 51820\n\n[Peer]\nPublicKey = " + keyB + "\nPresharedKey = " + keyC +
             "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 10.77.0.0/24, fd00:77::/64\nAllowedIPs = 10.1.0.0/16\n"
             "PersistentKeepalive = 25\n",
         std::nullopt},
        {"comments, blanks, any case, no final line end",
         "# exported\n\n[interface]\n  privatekey = " + keyA + "  \nAddress=10.0.0.2/32\n[PEER]\npublickey=" + keyB +
             "\n\tallowedips = 0.0.0.0/0",
         std::nullopt},
        {"a comment after a value", "[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.77.0.2/32 # laptop\n[Peer]\n"
             "PublicKey = " + keyB + "\nAllowedIPs = 10.0.0.0/8\n",
         std::nullopt},
        {"a directive off the list", "[Interface]\nPrivateKey = " + keyA + "\nPostUp = iptables -F\n",
         "Config directive not allowed: PostUp"},
        {"a section off the list", "[Interface]\nPrivateKey = " + keyA + "\n[Tunnel]\n",
         "Unsupported config section: [Tunnel]"},
        {"no interface key", "[Peer]\nPublicKey = " + keyB + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lf = c.profile, crlf = withCrLf(c.profile);
        const auto refusal = ConfigValidation::validateContent(lf) ? ConfigValidation::validateContent(lf)
                                                                   : invalidProfileValue(lf);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(ConfigValidation::validateContent(crlf), ConfigValidation::validateContent(lf));
        EXPECT_EQ(invalidProfileValue(crlf), invalidProfileValue(lf));
        EXPECT_EQ(asParsed(crlf), asParsed(lf));
        EXPECT_EQ(TunnelRoutes::ofProfile(crlf), TunnelRoutes::ofProfile(lf));
        EXPECT_EQ(allowedIpsItems(crlf), allowedIpsItems(lf));
        EXPECT_EQ(addressItems(crlf), addressItems(lf));
    }
    // Not all alike by accident: the readers saw the values.
    EXPECT_EQ(TunnelRoutes::ofProfile(withCrLf(cases[0].profile)),
              TunnelRoutes({"10.77.0.0/24", "fd00:77::/64", "10.1.0.0/16"}, {"10.77.0.2/32", "fd00:77::2/128"}));
    EXPECT_NE(asParsed(withCrLf(cases[0].profile)).find("\nmtu 1380\n"), std::string::npos);
}

// Only the CR of a CR LF ends a line: a lone one stays in its line, where
// a value holding it is refused as before, and a refused section is quoted
// without it or anything after it.
TEST(ProfileLineEnds, LoneCarriageReturnStaysInItsLine) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(profileLines("a\r\nb\rc\r\r\n\r\n"), (Lines{"a", "b\rc\r", "", ""}));
    const struct {
        std::string profile;
        std::optional<std::string> refusal;
    } cases[] = {
        {"[Interface]\rPrivateKey = " + keyA, "Unsupported config section: [Interface]"},
        {"[Interface]\r\n[Peer] x\rPrivateKey = " + keyA + "\r\n", "Unsupported config section: [Peer] x"},
        {"[Interface]\r\nPrivateKey = " + keyA + "\rPostUp = x\r\n", "Invalid value for PrivateKey: <redacted len=55>"},
        {"[Peer]\r\nAllowedIPs = 10.0.0.0/8\r\r\n", "Invalid value for AllowedIPs: " + quotedForLog("10.0.0.0/8\r")},
        {"[Peer]\r\nEndpoint = 203.0.113.5:51820\r", "Invalid value for Endpoint: " + quotedForLog("203.0.113.5:51820\r")},
    };
    for (const auto& c : cases) {
        const auto refusal = ConfigValidation::validateContent(c.profile) ? ConfigValidation::validateContent(c.profile)
                                                                          : invalidProfileValue(c.profile);
        EXPECT_EQ(refusal, c.refusal) << quotedForLog(c.profile);
    }
}

} // namespace
