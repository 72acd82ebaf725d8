/*
 * Tests AesGcm in its combined form, which is the nonce, then the ciphertext, then the tag: one
 * known answer with a fixed nonce, round trips with fresh random nonces, and the named errors for
 * damaged boxes, wrong keys and wrong sizes. Failures are caught as CryptoError and compared by
 * their describe() text.
 */
#include "tunnel/AesGcm.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

// Turns each pair of hex digits into one byte; a final odd digit is ignored.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Only a CryptoError is caught; any other exception propagates and fails the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CryptoError& e) {
        return e.describe();
    }
    return "(no error)";
}

const std::string zeroKey(32, '\0');

TEST(AesGcm, KnownAnswerInCombinedForm) {
    // With the nonce given explicitly, the sealed output is fully determined, and it begins with
    // that 12-byte nonce.
    const std::string sealed = AesGcm::seal(zeroKey, std::string(12, '\0'), std::string(16, '\0'));
    EXPECT_EQ(sealed, std::string(12, '\0') + fromHex("cea7403d4d606b6e074ec5d3baf39d18") +
                          fromHex("d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(AesGcm::open(zeroKey, sealed), std::string(16, '\0'));
}

TEST(AesGcm, RoundTripWithFreshNonces) {
    const std::string key = AesGcm::randomBytes(32);
    for (const std::string& text : {std::string(), std::string("[Interface]\nPrivateKey = x\n"), std::string(100000, 'z')}) {
        const std::string a = AesGcm::seal(key, text);
        const std::string b = AesGcm::seal(key, text);
        // 28 bytes of overhead are the 12-byte nonce plus the 16-byte tag, so the empty text seals
        // to exactly 28 bytes.
        EXPECT_EQ(a.size(), text.size() + 28);
        // Two seals of the same text under the same key must carry different nonces, which shows
        // that seal draws a new one each call.
        EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
        EXPECT_EQ(AesGcm::open(key, a), text);
        EXPECT_EQ(AesGcm::open(key, b), text);
    }
}

TEST(AesGcm, DamagedOrForeignBoxesFailClearly) {
    const std::string key = AesGcm::randomBytes(32);
    const std::string sealed = AesGcm::seal(key, "PrivateKey = secret");
    // A flipped byte in the nonce, the ciphertext and the tag.
    for (size_t at : {size_t(0), size_t(12), sealed.size() - 1}) {
        std::string damaged = sealed;
        damaged[at] ^= 0x01;
        EXPECT_EQ(errorOf([&] { AesGcm::open(key, damaged); }), "authenticationFailure") << at;
    }
    EXPECT_EQ(errorOf([&] { AesGcm::open(AesGcm::randomBytes(32), sealed); }), "authenticationFailure");
    // 27 bytes cannot hold a nonce and a tag, so this is a size error rather than an
    // authentication failure.
    EXPECT_EQ(errorOf([&] { AesGcm::open(key, sealed.substr(0, 27)); }), "incorrectParameterSize");
    EXPECT_EQ(errorOf([&] { AesGcm::open(key, ""); }), "incorrectParameterSize");
    // The key must be exactly 32 bytes; 31 fails on open and 33 fails on seal.
    EXPECT_EQ(errorOf([&] { AesGcm::open(key.substr(0, 31), sealed); }), "incorrectKeySize");
    EXPECT_EQ(errorOf([&] { AesGcm::seal(key + "x", "text"); }), "incorrectKeySize");
}

} // namespace
