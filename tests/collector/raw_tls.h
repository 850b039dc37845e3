// A hand-driven TLS client for the tests that misbehave on purpose: it sends exactly the bytes
// it is told, as slowly as it is told, which libcurl would never do.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <string>

namespace collector_test {

// A TCP connection to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);

// Waits up to limit for the peer to close fd (end of stream or reset); any bytes that arrive
// first are dropped. True when it closed.
bool waitForClose(int fd, std::chrono::milliseconds limit);

// The first flight of a TLS client (its ClientHello), as raw bytes.
std::string clientHello();

struct TlsClient {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    TlsClient() = default;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient();

    // Connects and completes the handshake, trusting caFile. False on failure. With TLS 1.2
    // the server sends nothing after the handshake (TLS 1.3 sends session tickets), so any
    // byte that arrives later means something.
    bool connect(int port, const std::string& caFile, bool tls12 = false);
    // Writes all of data; false when the connection failed.
    bool send(const std::string& data);
    // Reads what arrives within limit (until the peer closes, or the limit).
    std::string receive(std::chrono::milliseconds limit);
};

// One reply as it came off the wire.
struct RawReply {
    int status = 0;    // 0: no whole reply arrived
    std::string head;  // the status line and header lines, CRLF-separated
    std::string body;  // as long as Content-Length says (nothing for a reply to HEAD)
    // The first value of the header called name (any letter case), or "" when absent.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

// Takes one whole reply off the front of buffer into reply; false (buffer untouched) while it
// is incomplete. head: the reply is to a HEAD request, so it has no body.
bool takeReply(std::string& buffer, bool head, RawReply& reply);

// Reads from c (or, for plain TCP, from fd) until buffer holds one whole reply, the peer closes
// or limit passes. Bytes after the reply stay in buffer.
RawReply readReply(TlsClient& c, std::string& buffer, std::chrono::milliseconds limit,
                   bool head = false);
RawReply readReply(int fd, std::string& buffer, std::chrono::milliseconds limit, bool head = false);

// Reads on until the peer closes or limit passes, adding what arrives to buffer; true when it
// closed.
bool readToClose(TlsClient& c, std::string& buffer, std::chrono::milliseconds limit);

}  // namespace collector_test
