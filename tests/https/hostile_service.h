// A scriptable TLS server on loopback for peers that misbehave: each accepted connection runs
// a script of the test's own over a plain blocking TLS stream, so a reply can be endless, huge,
// compressed out of all proportion, or never come. Speaks HTTP/1.1 only (no ALPN answer).
//
// DripRelay sits in front of any server and hands the server's bytes to the client one at a
// time, for a handshake that never quite finishes.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tcp_fixtures.h"
#include "test_ca.h"

namespace netcheck::testing {

class HostileConnection {
  public:
    HostileConnection(SSL* ssl, const std::atomic<bool>& stopping)
        : ssl_(ssl), stopping_(stopping) {}
    // The request head (through the blank line) and its Content-Length body; empty once the
    // client has gone.
    std::string readRequest();
    // False once the client has gone or the server is stopping.
    bool write(std::string_view bytes);
    bool stopping() const { return stopping_.load(); }
    // Holds the connection open without a byte until the client goes or the server stops.
    void waitForClose();

  private:
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
    std::string pending_;
};

using HostileScript = std::function<void(HostileConnection&)>;

class HostileService {
  public:
    HostileService(const Certificate& serverCert, HostileScript script);
    ~HostileService();
    HostileService(const HostileService&) = delete;
    HostileService& operator=(const HostileService&) = delete;

    int port() const { return listener_.port(); }
    int accepted() const { return accepted_.load(); }
    // Request heads in arrival order.
    std::vector<std::string> requests() const;
    void record(const std::string& head);

  private:
    void serve(int fd);

    HostileScript script_;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

class DripRelay {
  public:
    // Relays to 127.0.0.1:targetPort; the target's bytes reach the client one per interval.
    DripRelay(int targetPort, std::chrono::milliseconds interval);
    ~DripRelay();
    int port() const { return listener_.port(); }

  private:
    void relay(int client);

    int targetPort_;
    std::chrono::milliseconds interval_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// An endless gzip stream of spaces, produced piece by piece: a few bytes on the wire for every
// megabyte it inflates to.
class GzipBomb {
  public:
    GzipBomb();
    ~GzipBomb();
    GzipBomb(const GzipBomb&) = delete;
    GzipBomb& operator=(const GzipBomb&) = delete;
    // The next compressed piece (about one MiB of spaces' worth).
    std::string next();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace netcheck::testing
