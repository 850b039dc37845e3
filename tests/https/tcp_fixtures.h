// Plain-socket fixtures on loopback: a server that accepts and never answers, an HTTP CONNECT
// proxy that tunnels to one fixed local port, and a port nothing listens on.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netcheck::testing {

// A listening TCP socket on 127.0.0.1 and a way to wake every thread that polls, for stopping.
class Listener {
  public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }
    int stopFd() const { return stopPipe_[0]; }
    void wake();  // every later poll on stopFd() returns at once

  private:
    int fd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
};

// Accepts TCP connections and holds them open without ever writing a byte.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    int port() const { return listener_.port(); }
    int accepted() const { return accepted_.load(); }

  private:
    Listener listener_;
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

struct ProxyRequest {
    std::string requestLine;  // e.g. "CONNECT service.test:443 HTTP/1.1"
    std::string proxyAuthorization;
};

// Answers CONNECT with 200 and relays bytes to 127.0.0.1:targetPort whatever host was asked for.
class ConnectProxy {
  public:
    explicit ConnectProxy(int targetPort);
    ~ConnectProxy();
    int port() const { return listener_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    int accepted() const { return accepted_.load(); }
    std::vector<ProxyRequest> requests() const;

  private:
    void serve(int client);

    int targetPort_;
    Listener listener_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<ProxyRequest> requests_;
    std::vector<std::thread> tunnels_;
    std::thread thread_;
};

// A loopback port that was free a moment ago: connecting to it is refused.
int deadLoopbackPort();

}  // namespace netcheck::testing
