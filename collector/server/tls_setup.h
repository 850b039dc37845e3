// The server's TLS context: certificate chain and private key loaded with reasons on failure.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace collector {

// Configures ctx for serving: TLS 1.2 or newer, the certificate chain from certFile (PEM, leaf
// first) and the matching private key from keyFile. On failure returns false with the reason.
bool setupServerTLS(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile,
                    std::string& error) noexcept;

}  // namespace collector
