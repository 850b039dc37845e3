// Which certificates the agent trusts: the system's store, the way OpenSSL programs find it,
// loaded so that a run pays only for the certificates its chain needs.
#pragma once

#include <openssl/ssl.h>

namespace netcheck {

// SSL_CERT_FILE set: that file (and SSL_CERT_DIR, or OpenSSL's default directory), as
// SSL_CTX_set_default_verify_paths does. Otherwise the hashed directory (SSL_CERT_DIR or
// OpenSSL's default), where certificates are read only when a chain asks for them by subject;
// the bundle file (parsing all of it costs tens of milliseconds) only when no directory holds
// hashed entries, as with a Homebrew OpenSSL that ships only cert.pem. False when nothing
// could be set up.
bool loadTrustStore(SSL_CTX* ctx);

}  // namespace netcheck
