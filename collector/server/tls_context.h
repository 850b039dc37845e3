// The TLS context new connections use, replaceable while the server runs: a reload (SIGHUP)
// loads the certificate and key again, and connections already open keep the context they
// started with.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace collector {

struct TlsContexts {
    std::string certFile;
    std::string keyFile;
    std::string ciphers;  // OpenSSL cipher list for TLS 1.2; empty: the built-in profile
    std::mutex mutex;
    std::shared_ptr<boost::asio::ssl::context> current;
};

// Loads certFile and keyFile into a new context and makes it current. On failure returns false
// with the reason, and the current context stays.
bool loadTlsContext(TlsContexts& contexts, std::string& error);

std::shared_ptr<boost::asio::ssl::context> currentTlsContext(TlsContexts& contexts);

}  // namespace collector
