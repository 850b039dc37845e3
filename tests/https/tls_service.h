// A real HTTPS server on loopback (cpp-httplib over OpenSSL) that records every request and the
// TCP connections they came on, and answers through a handler the test supplies.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace netcheck::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;  // names compared without regard to case
    int remotePort = 0;

    std::size_t headerCount(const std::string& name) const { return headers.count(name); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct CannedReply {
    int status = 200;
    std::string body;
    // httplib compresses text and JSON itself when the client accepts gzip; octet-stream is
    // left alone, so a test can hand over bytes that are already encoded.
    std::string contentType = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait before answering (cut short when stopping)
};

using ReplyFor = std::function<CannedReply(const SeenRequest&)>;

class TlsService {
  public:
    // Listens on host ("127.0.0.1" or "::1") at a free port.
    TlsService(const Certificate& serverCert, ReplyFor replyFor,
               const std::string& host = "127.0.0.1");
    ~TlsService();
    TlsService(const TlsService&) = delete;
    TlsService& operator=(const TlsService&) = delete;

    int port() const { return port_; }
    // "https://HOST:PORT" with the given host text (e.g. "localhost", "[::1]").
    std::string baseURL(const std::string& hostInURL) const;

    std::vector<SeenRequest> requests() const;
    std::size_t connections() const;               // distinct client ports seen
    std::vector<std::string> alpnOffered() const;  // protocols the last client offered

  private:
    void handle(const httplib::Request& req, httplib::Response& res);
    static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                          const unsigned char* in, unsigned int inlen, void* self);

    httplib::SSLServer server_;
    ReplyFor replyFor_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::vector<SeenRequest> requests_;
    std::vector<std::string> alpn_;
};

// A reply for each path; anything else gets 404.
ReplyFor routes(std::vector<std::pair<std::string, CannedReply>> table);

// The gzip form of data.
std::string gzip(const std::string& data);

}  // namespace netcheck::testing
