#include "http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "server_state.h"
#include "session.h"

namespace collector {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connections over the caps are told so (503) rather than dropped, up to this many at once;
// beyond it they are closed at once.
constexpr std::size_t kMaxRefusing = 64;

// The kernel lowers a larger backlog to its own maximum (net.core.somaxconn on Linux,
// kern.ipc.somaxconn on the BSDs), so this asks for the system's maximum.
constexpr int kBacklog = 65535;

void say(const std::string& text) {
    std::fprintf(stderr, "netcheck-collector: %s\n", text.c_str());
    std::fflush(stderr);
}

struct Listener {
    tcp::acceptor acceptor;
    ServerState& state;
    TlsContexts* tls;  // nullptr: plain HTTP
    // The clients it serves; nullptr or empty: everyone.
    const std::vector<netcheck::CIDRBlock>* allow = nullptr;
    asio::steady_timer retry;

    Listener(asio::io_context& io, ServerState& s, TlsContexts* contexts)
        : acceptor(io), state(s), tls(contexts), retry(io) {}
};

bool bindListener(Listener& listener, const Endpoint& where, std::string& error) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(where.host, ec);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(where.port));
    auto& a = listener.acceptor;
    if (!ec) a.open(endpoint.protocol(), ec);
    // Plain SO_REUSEADDR: restarts work despite TIME_WAIT, but a port that another process
    // listens on is an error rather than shared.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    // "[::]" serves IPv4 too, whatever the system's default for IPv6 sockets.
    if (!ec && address.is_v6() && address.to_v6().is_unspecified())
        a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(kBacklog, ec);
    if (ec) {
        error = "cannot listen on " + endpointText(where) + ": " + ec.message();
        return false;
    }
    return true;
}

int boundPort(Listener& listener) {
    boost::system::error_code ec;
    return listener.acceptor.local_endpoint(ec).port();
}

void accept(Listener& listener);

bool allowed(const Listener& listener, const std::string& address) {
    if (listener.allow == nullptr || listener.allow->empty()) return true;
    const auto ip = netcheck::parseIP(address);
    if (!ip) return false;
    for (const netcheck::CIDRBlock& block : *listener.allow) {
        if (netcheck::cidrContains(block, *ip)) return true;
    }
    return false;
}

void start(Listener& listener, tcp::socket socket, Admission admission) {
    if (listener.tls == nullptr)
        return startPlainSession(std::move(socket), listener.state, admission);
    startTlsSession(std::move(socket), currentTlsContext(*listener.tls), listener.state, admission);
}

// Both listeners count their connections in the same caps, so that together they never take
// more descriptors than the caps allow.
void admit(Listener& listener, tcp::socket socket) {
    ServerState& state = listener.state;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string address = remote.address().to_string();
    if (!allowed(listener, address)) return;  // the socket closes here
    if (admitConnection(state.limits, address)) {
        return start(listener, std::move(socket), Admission::Counted);
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.refusing >= kMaxRefusing) return;  // the socket closes here
        ++state.refusing;
    }
    countRefused(state.metrics, "connection_limit");
    start(listener, std::move(socket), Admission::Refused);
}

void accept(Listener& listener) {
    listener.acceptor.async_accept(
        asio::make_strand(listener.state.io),
        [&listener](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or memory for a moment: try again shortly rather than
                // spin on the error.
                listener.retry.expires_after(std::chrono::milliseconds(100));
                listener.retry.async_wait([&listener](boost::system::error_code e) {
                    if (!e) accept(listener);
                });
                return;
            }
            admit(listener, std::move(socket));
            accept(listener);
        });
}

void closeListener(Listener& listener) {
    boost::system::error_code ignored;
    listener.acceptor.close(ignored);
    listener.retry.cancel();
}

void waitForReload(asio::signal_set& hangup, TlsContexts& tls) {
    hangup.async_wait([&hangup, &tls](boost::system::error_code ec, int) {
        if (ec) return;
        std::string error;
        if (loadTlsContext(tls, error)) {
            say("reloaded certificate " + tls.certFile + " and key " + tls.keyFile);
        } else {
            say("reload failed, keeping the certificate in use: " + error);
        }
        waitForReload(hangup, tls);
    });
}

}  // namespace

std::string endpointText(const Endpoint& endpoint) {
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

bool runServer(const ServerSetup& setup, std::string& error) {
    asio::io_context io(static_cast<int>(setup.threads));
    // Taken before anything listens, so that a signal during start-up is not lost.
    asio::signal_set stops(io, SIGINT, SIGTERM);
    asio::signal_set hangup(io, SIGHUP);

    ServerState api(io, *setup.api, *setup.limits, *setup.metrics);
    Listener agents(io, api, setup.tls);
    if (!bindListener(agents, setup.listen, error)) return false;

    ServerState metricsState(io, *setup.metricsRoutes, *setup.limits, *setup.metrics);
    // Scrapes every few seconds would drown the access log and the counts.
    metricsState.observed = false;
    Listener metrics(io, metricsState, nullptr);
    metrics.allow = &setup.metricsAllow;
    if (setup.metricsEnabled && !bindListener(metrics, setup.metricsListen, error)) return false;

    Endpoint bound = setup.listen;
    bound.port = boundPort(agents);
    say("listening on " + endpointText(bound));
    if (setup.metricsEnabled) {
        Endpoint where = setup.metricsListen;
        where.port = boundPort(metrics);
        say("metrics on http://" + endpointText(where) + "/metrics");
        accept(metrics);
    }
    accept(agents);
    waitForReload(hangup, *setup.tls);

    stops.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        api.stopping = true;
        metricsState.stopping = true;
        closeListener(agents);
        closeListener(metrics);
        hangup.cancel();
        stopConnections(api);
        stopConnections(metricsState);
    });

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < setup.threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : threads) t.join();
    return true;
}

}  // namespace collector
