#include "trust_store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace netcheck {

namespace {

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// "1a2b3c4d.0": eight hex digits, a dot, a decimal counter; ".r0" entries are CRLs.
bool isHashedName(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t k = 0; k < 8; ++k) {
        char c = name[k];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    for (std::size_t k = 9; k < name.size(); ++k)
        if (name[k] < '0' || name[k] > '9') return false;
    return true;
}

bool holdsHashedEntry(const std::string& dir) {
    struct DirClose {
        void operator()(DIR* d) const noexcept { closedir(d); }
    };
    std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    if (!d) return false;
    while (const dirent* entry = readdir(d.get()))
        if (isHashedName(entry->d_name)) return true;
    return false;
}

// SSL_CERT_DIR may list several directories, like PATH.
bool anyHashedDirectory(std::string_view dirs) {
    while (true) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (!dir.empty() && holdsHashedEntry(dir)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

TrustPaths systemTrustPaths() {
    return {nonEmptyEnv("SSL_CERT_FILE"), nonEmptyEnv("SSL_CERT_DIR"), X509_get_default_cert_file(),
            X509_get_default_cert_dir()};
}

bool loadTrustStore(SSL_CTX* ctx, const TrustPaths& paths) {
    const char* dirs = paths.certDirs != nullptr ? paths.certDirs : paths.defaultDir;
    if (paths.certFile != nullptr) {
        // Missing pieces are skipped, as OpenSSL's own default set-up does; a chain that
        // needs them then fails verification.
        SSL_CTX_load_verify_file(ctx, paths.certFile);
        if (dirs != nullptr) SSL_CTX_load_verify_dir(ctx, dirs);
        ERR_clear_error();
        return true;
    }
    if (dirs != nullptr && anyHashedDirectory(dirs)) return SSL_CTX_load_verify_dir(ctx, dirs) == 1;
    // No directory to look in: the bundle file, as before.
    if (paths.defaultFile != nullptr) SSL_CTX_load_verify_file(ctx, paths.defaultFile);
    ERR_clear_error();
    return true;
}

}  // namespace netcheck
