// Which certificates the agent trusts: the system's store, the way OpenSSL programs find it,
// loaded so that a run pays only for the certificates its chain needs.
#pragma once

#include <openssl/ssl.h>

namespace netcheck {

// Where the store is: SSL_CERT_FILE and SSL_CERT_DIR as set (nullptr when not), and OpenSSL's
// built-in bundle file and hashed directory.
struct TrustPaths {
    const char* certFile = nullptr;
    const char* certDirs = nullptr;  // may list several directories, separated by ':'
    const char* defaultFile = nullptr;
    const char* defaultDir = nullptr;
};

// The paths this process would use.
TrustPaths systemTrustPaths();

// With a certificate file named: that file and the directories (SSL_CERT_DIR, or the default
// one), as SSL_CTX_set_default_verify_paths does. Otherwise the hashed directories, where a
// certificate is read only when a chain asks for its subject; the default bundle file (parsing
// all of it costs tens of milliseconds) only when no directory holds hashed entries, as with a
// Homebrew OpenSSL that ships only cert.pem. False when nothing could be set up.
bool loadTrustStore(SSL_CTX* ctx, const TrustPaths& paths);

}  // namespace netcheck
