#include "tls_setup.h"

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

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

struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// DHE suites use the RFC 7919 group ffdhe2048, as the profile says (OpenSSL's automatic choice
// would take an older, RFC 3526 group).
bool useFfdhe2048(SSL_CTX& ctx) {
    const std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> make(
        EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* params = nullptr;
    if (make == nullptr || EVP_PKEY_paramgen_init(make.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_nid(make.get(), NID_ffdhe2048) != 1 ||
        EVP_PKEY_paramgen(make.get(), &params) != 1) {
        return false;
    }
    if (SSL_CTX_set0_tmp_dh_pkey(&ctx, params) == 1) return true;  // ctx owns params now
    EVP_PKEY_free(params);
    return false;
}

struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// OpenSSL skips names it does not know as long as one element selects something, so a typing
// slip would silently leave a cipher out: each element of the operator's list that adds ciphers
// is tried alone first. The built-in list instead loses, quietly, any suite this OpenSSL build
// does not offer (some builds leave out DHE): the service must start on its defaults.
bool useCiphers(SSL_CTX& ctx, const std::string& list, bool builtIn, std::string& error) {
    const std::unique_ptr<SSL_CTX, ContextFree> probe(SSL_CTX_new(TLS_server_method()));
    if (probe == nullptr) {
        error = "cannot make a TLS context: " + opensslErrors();
        return false;
    }
    std::string offered;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = std::min(list.find_first_of(":, ", start), list.size());
        const std::string element = list.substr(start, end - start);
        start = end + 1;
        // Exclusions and orderings ("!aNULL", "-RSA", "+kRSA", "@STRENGTH") select nothing alone.
        const bool selects = !element.empty() && std::strchr("!-+@", element.front()) == nullptr;
        if (selects && SSL_CTX_set_cipher_list(probe.get(), element.c_str()) != 1) {
            ERR_clear_error();
            if (builtIn) continue;
            error = "tls-ciphers: unknown cipher \"" + element + "\"";
            return false;
        }
        if (!element.empty()) offered += (offered.empty() ? "" : ":") + element;
    }
    if (SSL_CTX_set_cipher_list(&ctx, offered.c_str()) != 1) {
        error = "tls-ciphers: no cipher in \"" + list + "\": " + opensslErrors();
        return false;
    }
    return true;
}

}  // namespace

bool setupServerTLS(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile,
                    const std::string& ciphers, std::string& error) noexcept {
    try {
        ERR_clear_error();
        if (!readable("certificate", certFile, error) || !readable("key", keyFile, error)) {
            return false;
        }
        // An encrypted key must fail here, not stop the service at a password prompt.
        SSL_CTX_set_default_passwd_cb(&ctx, refusePassword);
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        // A connection between requests holds no record buffers (some 34 KiB each way).
        SSL_CTX_set_mode(&ctx, SSL_MODE_RELEASE_BUFFERS);
        const bool builtIn = ciphers.empty();
        if (!useCiphers(ctx, builtIn ? kDefaultCiphers : ciphers, builtIn, error)) return false;
        if (SSL_CTX_set1_groups_list(&ctx, "X25519:P-256:P-384") != 1 || !useFfdhe2048(ctx)) {
            error = "cannot set the key exchange groups: " + opensslErrors();
            return false;
        }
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
