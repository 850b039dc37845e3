// The TLS context new connections use, replaceable while the server runs: a reload (SIGHUP)
// loads the certificate and key again, and connections already open keep the context they
// started with.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "certificate_facts.h"

namespace collector {

struct TlsContexts {
    std::string certFile;
    std::string keyFile;
    std::string ciphers;  // OpenSSL cipher list for TLS 1.2; empty: the built-in profile
    std::mutex mutex;
    std::shared_ptr<boost::asio::ssl::context> current;
    CertificateFacts facts;  // of current; under mutex
    // current's certificate's end, Unix seconds, for the metrics; 0 before the first load.
    std::atomic<long long> notAfter{0};
};

// Why keyFile may not hold the served key, or "": others may read it, or group or others may
// change it (group read stays allowed, for a key shared through ssl-cert).
std::string keyFileProblem(const std::string& keyFile);

// Loads certFile and keyFile into a new context and makes it current, with its facts. Refuses
// a key others may read and a certificate that has expired. On failure returns false with the
// reason, and the current context stays.
bool loadTlsContext(TlsContexts& contexts, std::string& error);

std::shared_ptr<boost::asio::ssl::context> currentTlsContext(TlsContexts& contexts);

CertificateFacts currentCertificate(TlsContexts& contexts);

}  // namespace collector
