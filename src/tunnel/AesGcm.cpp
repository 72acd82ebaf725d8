/*
 * Seals and opens AES-256-GCM boxes through OpenSSL's EVP interface, laid out as nonce, then
 * ciphertext, then tag. Each call checks the key length and int-sized lengths first, uses a fresh
 * cipher context that frees itself, and turns every OpenSSL failure into a CryptoError. Only a tag
 * mismatch on opening gives authenticationFailure.
 */
#include "tunnel/AesGcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tessaron {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw CryptoError("underlyingCoreCryptoError");
    return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void checkKey(std::string_view key) {
    if (key.size() != AesGcm::keySize) throw CryptoError("incorrectKeySize");
}

// OpenSSL takes lengths as int, so anything above INT_MAX is refused before a cast could wrap it.
void checkLength(size_t n) {
    if (n > static_cast<size_t>(INT_MAX)) throw CryptoError("incorrectParameterSize");
}

} // namespace

std::string AesGcm::randomBytes(size_t count) {
    checkLength(count);
    std::string out(count, '\0');
    // A count of zero skips RAND_bytes and returns an empty string.
    if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1) throw CryptoError("underlyingCoreCryptoError");
    return out;
}

std::string AesGcm::seal(std::string_view key, std::string_view plaintext) {
    return seal(key, randomBytes(nonceSize), plaintext);
}

std::string AesGcm::seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
    checkKey(key);
    if (nonce.size() != nonceSize) throw CryptoError("incorrectParameterSize");
    checkLength(plaintext.size());
    auto ctx = newContext();
    // The buffer holds the whole box: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, with the
    // nonce copied to the front.
    std::string out(nonceSize + plaintext.size() + tagSize, '\0');
    out.replace(0, nonceSize, nonce);
    int n = 0;
    // GCM is a stream mode, so Update writes every plaintext byte and Final adds none; the tag is
    // written right after the ciphertext, at nonceSize + plaintext size.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out) + nonceSize, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + nonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, bytes(out) + nonceSize + plaintext.size()) != 1)
        throw CryptoError("underlyingCoreCryptoError");
    return out;
}

std::string AesGcm::open(std::string_view key, std::string_view combined) {
    // The length is checked before the key, so a short box reports incorrectParameterSize even
    // when the key has the wrong size.
    if (combined.size() < overhead) throw CryptoError("incorrectParameterSize");
    checkKey(key);
    checkLength(combined.size());
    const std::string_view nonce = combined.substr(0, nonceSize);
    // For a 33-byte box the ciphertext is the 33 - 28 = 5 bytes after the nonce, and the tag is
    // the last 16.
    const std::string_view ciphertext = combined.substr(nonceSize, combined.size() - overhead);
    // The tag is copied into a mutable string because the ctrl call takes a non-const pointer.
    std::string tag(combined.substr(combined.size() - tagSize));
    auto ctx = newContext();
    std::string out(ciphertext.size(), '\0');
    int n = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, bytes(tag)) != 1)
        throw CryptoError("underlyingCoreCryptoError");
    // Final checks the tag set above; a wrong key or an altered byte throws authenticationFailure,
    // and the decrypted bytes are never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &n) != 1) throw CryptoError("authenticationFailure");
    return out;
}

} // namespace tessaron
