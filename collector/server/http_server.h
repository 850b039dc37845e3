// The server: the HTTPS listener for the agents and the plain-HTTP metrics listener, run on a
// few I/O threads until SIGTERM or SIGINT; SIGHUP reloads the certificate and key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "body_budget.h"
#include "connection_times.h"
#include "ip_text.h"

#include "metrics.h"
#include "peer_limits.h"
#include "router.h"
#include "tls_context.h"

namespace collector {

// Connections over the caps are told so (503) rather than dropped, up to this many at once;
// beyond it they are closed at once.
inline constexpr std::size_t kMaxRefusing = 64;

struct Endpoint {
    std::string host;  // an IP literal, without brackets
    int port = 0;      // 0: any free port
};

struct ServerSetup {
    Endpoint listen;
    bool metricsEnabled = false;
    Endpoint metricsListen;
    // Clients that may connect to the metrics listener; empty: any that can reach it.
    std::vector<netcheck::CIDRBlock> metricsAllow;
    // Load balancers whose connections to the agents' listener start with a PROXY header
    // naming the client; from them the header is required. Empty: none.
    std::vector<netcheck::CIDRBlock> proxyProtocolFrom;
    unsigned threads = 2;
    ConnectionTimes times;
    const Router* api = nullptr;
    const Router* metricsRoutes = nullptr;
    TlsContexts* tls = nullptr;
    ConnectionLimits* limits = nullptr;
    BodyBudget* bodies = nullptr;
    Metrics* metrics = nullptr;
    // Called on SIGHUP after the certificate reload, on an I/O thread: reloads what else the
    // service reads from files. May be empty.
    std::function<void()> reload;
    // Called once the I/O threads have ended, before the server's state is destroyed: stops
    // whatever answers requests from threads of its own.
    std::function<void()> drained;
};

// SIGINT, SIGTERM and SIGHUP are held pending from the first line of main (block, before any
// thread starts, so every thread inherits it) until runServer's signal handling is in place:
// a reload or stop during a long start-up neither kills the service nor is lost.
void blockServerSignals();
void unblockServerSignals();

// "HOST:PORT", with brackets around an IPv6 host.
std::string endpointText(const Endpoint& endpoint);

// Binds both listeners, writes "listening on ..." to stderr and serves until a stop signal;
// then stops accepting, lets the requests in flight finish, calls drained and returns true. Returns
// false with the reason in error when a listener cannot be set up.
bool runServer(const ServerSetup& setup, std::string& error);

}  // namespace collector
