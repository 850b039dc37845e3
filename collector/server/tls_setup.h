// The server's TLS context: certificate chain and private key loaded with reasons on failure.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace collector {

// TLS 1.2 suites of the intermediate profile: forward-secret key exchange (ECDHE, or DHE with
// the RFC 7919 groups) and AEAD ciphers only; no CBC, no RSA key exchange. Those that the
// OpenSSL build at hand does not offer are left out.
inline constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Configures ctx for serving: TLS 1.2 with ciphers (kDefaultCiphers when empty) or TLS 1.3 with
// OpenSSL's suites, the certificate chain from certFile (PEM, leaf first) and the matching
// private key from keyFile. On failure (a cipher name OpenSSL does not know, say) returns false
// with the reason.
bool setupServerTLS(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile,
                    const std::string& ciphers, std::string& error) noexcept;

}  // namespace collector
