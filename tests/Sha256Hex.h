#pragma once
// The SHA-256 digest of data as lower-case hex, as a server announces it.
#include <openssl/sha.h>

#include <string>

namespace tessaron::test {

inline std::string sha256Hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

} // namespace tessaron::test
