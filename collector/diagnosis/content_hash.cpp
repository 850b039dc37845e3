/*
 * Hashes the bytes with OpenSSL's one-shot digest call and writes each as two hex digits, high
 * half first; SHA-256's 32 bytes give 64 characters.
 */
#include "content_hash.h"

#include <openssl/evp.h>

namespace collector {

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

}  // namespace collector
