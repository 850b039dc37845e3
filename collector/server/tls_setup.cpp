#include "tls_setup.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace collector {

namespace {

// OpenSSL's reasons for the last failure, oldest first, and the error queue cleared.
std::string opensslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown TLS error" : text;
}

// A file that cannot be opened is reported with the system's reason, which is clearer than
// what the PEM reader says.
bool readable(const std::string& what, const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

int refusePassword(char*, int, int, void*) {
    return 0;
}

}  // namespace

bool setupServerTLS(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile,
                    std::string& error) noexcept {
    try {
        ERR_clear_error();
        if (!readable("certificate", certFile, error) || !readable("key", keyFile, error)) {
            return false;
        }
        // An encrypted key must fail here, not stop the service at a password prompt.
        SSL_CTX_set_default_passwd_cb(&ctx, refusePassword);
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1) {
            error = "bad certificate " + certFile + ": " + opensslErrors();
            return false;
        }
        const bool keyLoaded =
            SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        if (!keyLoaded && !mismatch) {
            error = "bad key " + keyFile + ": " + opensslErrors();
            return false;
        }
        if (mismatch || SSL_CTX_check_private_key(&ctx) != 1) {
            error = "key " + keyFile + " does not match certificate " + certFile + ": " +
                    opensslErrors();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace collector
