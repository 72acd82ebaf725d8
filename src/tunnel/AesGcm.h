#pragma once
#include "ipc/Error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron {

// A failure of the cipher. Texts: "authenticationFailure" (wrong key or
// altered data), "incorrectParameterSize" (a sealed box too short to hold a
// nonce and a tag), "incorrectKeySize", "underlyingCoreCryptoError".
class CryptoError : public Error {
public:
    using Error::Error;
};

// AES-256-GCM in the combined form: nonce (12) || ciphertext || tag (16), no
// associated data.
struct AesGcm {
    static constexpr size_t keySize = 32;
    static constexpr size_t nonceSize = 12;
    static constexpr size_t tagSize = 16;
    static constexpr size_t overhead = nonceSize + tagSize;

    // Bytes from the cryptographic random source.
    static std::string randomBytes(size_t count);

    // Seals under a fresh random nonce.
    static std::string seal(std::string_view key, std::string_view plaintext);
    static std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext);

    static std::string open(std::string_view key, std::string_view combined);
};

} // namespace tessaron
