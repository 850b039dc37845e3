/*
 * Builds a TLS context aside and publishes it only once every check has passed, so a failed load
 * changes nothing that readers see. The mutex guards just the swap and the copies readers take,
 * never file reading or parsing.
 */
#include "tls_context.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "tls_setup.h"

namespace collector {

std::string keyFileProblem(const std::string& keyFile) {
    struct stat st {};
    // A missing file is left to the loader, which names the system's reason.
    if (stat(keyFile.c_str(), &st) != 0) return "";
    // Mode 0640 passes; 0644 leaves the others' read bit and 0660 the group's write bit, so both
    // are refused.
    if ((st.st_mode & (S_IWGRP | S_IRWXO)) == 0) return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "key " + keyFile + " has mode " + mode +
           ": others must not read it, nor group or others change it (chmod 640 " + keyFile + ")";
}

// Reads the paths and ciphers without the lock, so they must not change during a load.
bool loadTlsContext(TlsContexts& contexts, std::string& error) {
    if (error = keyFileProblem(contexts.keyFile); !error.empty()) return false;
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX& ctx = *context->native_handle();
    if (!setupServerTLS(ctx, contexts.certFile, contexts.keyFile, contexts.ciphers, error))
        return false;
    // Borrowed from ctx, so it is not freed here.
    X509* leaf = SSL_CTX_get0_certificate(&ctx);
    if (leaf == nullptr) {
        error = "certificate " + contexts.certFile + " holds no certificate";
        return false;
    }
    const CertificateFacts facts = certificateFacts(*leaf);
    if (error = expiredProblem(contexts.certFile, facts, std::time(nullptr)); !error.empty())
        return false;
    // One lock covers the swap, so facts always describe current.
    std::lock_guard<std::mutex> lock(contexts.mutex);
    contexts.current = std::move(context);
    contexts.facts = facts;
    contexts.notAfter = facts.notAfter;
    return true;
}

// The returned copy keeps its context alive after a reload replaces current.
std::shared_ptr<boost::asio::ssl::context> currentTlsContext(TlsContexts& contexts) {
    std::lock_guard<std::mutex> lock(contexts.mutex);
    return contexts.current;
}

CertificateFacts currentCertificate(TlsContexts& contexts) {
    std::lock_guard<std::mutex> lock(contexts.mutex);
    return contexts.facts;
}

}  // namespace collector
