#include "http_server.h"

#include <pthread.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "access_log.h"
#include "memory_trim.h"
#include "proxy_accept.h"
#include "server_state.h"
#include "session.h"
#include "thread_name.h"

namespace collector {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
    // The load balancers whose connections start with a PROXY header; nullptr or empty: none.
    const std::vector<netcheck::CIDRBlock>* proxyFrom = nullptr;
    asio::steady_timer retry;
    // Said once per change, not per connection: whether the caps turn connections away, and
    // whether accepting fails (out of descriptors).
    bool refusing = false;
    bool acceptFailing = false;

    // The acceptor and its retry timer live on one strand: accepts complete there and the stop
    // closes them there, never from two threads at once.
    Listener(asio::io_context& io, ServerState& s, TlsContexts* contexts)
        : acceptor(asio::make_strand(io)),
          state(s),
          tls(contexts),
          retry(acceptor.get_executor()) {}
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

bool inBlocks(const std::vector<netcheck::CIDRBlock>& blocks, const std::string& address) {
    const auto ip = netcheck::parseIP(address);
    if (!ip) return false;
    for (const netcheck::CIDRBlock& block : blocks) {
        if (netcheck::cidrContains(block, *ip)) return true;
    }
    return false;
}

bool allowed(const Listener& listener, const std::string& address) {
    if (listener.allow == nullptr || listener.allow->empty()) return true;
    return inBlocks(*listener.allow, address);
}

void start(Listener& listener, tcp::socket socket, Admission admission, Relayed relayed) {
    if (listener.tls == nullptr)
        return startPlainSession(std::move(socket), listener.state, admission);
    startTlsSession(std::move(socket), currentTlsContext(*listener.tls), listener.state, admission,
                    std::move(relayed));
}

void admitClient(Listener& listener, tcp::socket socket, const std::string& address,
                 Relayed relayed);

// A connection from a trusted balancer starts with its PROXY header, which names the client;
// from there on it is the client's connection. While the header is read the connection counts
// under the balancer's address, so that it holds its descriptor within the caps.
bool fromBalancer(Listener& listener, tcp::socket& socket, const std::string& address) {
    if (listener.proxyFrom == nullptr || !inBlocks(*listener.proxyFrom, address)) return false;
    if (!admitConnection(listener.state.limits, address)) {
        countRefused(listener.state.metrics, "connection_limit");
        return true;  // the socket closes here
    }
    readProxyHeader(
        std::move(socket), address, listener.state,
        [&listener](tcp::socket s, std::string client, std::string early) {
            // The caps' bookkeeping below belongs to the acceptor's strand.
            asio::post(listener.acceptor.get_executor(),
                       [&listener, s = std::move(s), client = std::move(client),
                        early = std::move(early)]() mutable {
                           admitClient(listener, std::move(s), client, {client, std::move(early)});
                       });
        });
    return true;
}

// Both listeners count their connections in the same caps, so that together they never take
// more descriptors than the caps allow.
void admit(Listener& listener, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string address = remote.address().to_string();
    if (!allowed(listener, address)) return;  // the socket closes here
    if (fromBalancer(listener, socket, address)) return;
    admitClient(listener, std::move(socket), address, {});
}

void admitClient(Listener& listener, tcp::socket socket, const std::string& address,
                 Relayed relayed) {
    ServerState& state = listener.state;
    if (admitConnection(state.limits, address)) {
        if (listener.refusing) say("below the connection caps again; accepting connections");
        listener.refusing = false;
        return start(listener, std::move(socket), Admission::Counted, std::move(relayed));
    }
    if (!listener.refusing) {
        say("connection caps reached (" + std::to_string(openConnections(state.limits)) +
            " open, at most " + std::to_string(state.limits.maxTotal) + " in all and " +
            std::to_string(state.limits.maxPerPeer) + " per address); refusing connections");
    }
    listener.refusing = true;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.refusing >= kMaxRefusing) return;  // the socket closes here
        ++state.refusing;
    }
    countRefused(state.metrics, "connection_limit");
    start(listener, std::move(socket), Admission::Refused, std::move(relayed));
}

void accept(Listener& listener) {
    listener.acceptor.async_accept(
        asio::make_strand(listener.state.io),
        [&listener](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
            if (ec) {
                if (!listener.acceptFailing) say("cannot accept connections: " + ec.message());
                listener.acceptFailing = true;
                // Out of descriptors or memory for a moment: try again shortly rather than
                // spin on the error.
                listener.retry.expires_after(std::chrono::milliseconds(100));
                listener.retry.async_wait([&listener](boost::system::error_code e) {
                    if (!e) accept(listener);
                });
                return;
            }
            if (listener.acceptFailing) say("accepting connections again");
            listener.acceptFailing = false;
            admit(listener, std::move(socket));
            accept(listener);
        });
}

void closeListener(Listener& listener) {
    asio::dispatch(listener.acceptor.get_executor(), [&listener] {
        boost::system::error_code ignored;
        listener.acceptor.close(ignored);
        listener.retry.cancel();
    });
}

// How soon a logged request reaches stdout at most.
constexpr auto kLogInterval = std::chrono::milliseconds(100);

// How often the server looks whether it has just let go of many connections.
constexpr auto kTrimInterval = std::chrono::seconds(1);

void waitForReload(asio::signal_set& hangup, TlsContexts& tls,
                   const std::function<void()>& reload) {
    hangup.async_wait([&hangup, &tls, &reload](boost::system::error_code ec, int) {
        if (ec) return;
        // Whatever takes the log's lines on (a rotation, say) gets them all before the reload.
        flushAccessLog();
        std::string error;
        if (loadTlsContext(tls, error)) {
            say("reloaded certificate " + tls.certFile + " and key " + tls.keyFile);
        } else {
            say("reload failed, keeping the certificate in use: " + error);
        }
        if (reload) reload();
        waitForReload(hangup, tls, reload);
    });
}

// Once a burst of connections has closed, the memory they used goes back to the system (an
// allocator such as glibc's keeps freed memory for reuse otherwise).
void watchMemory(asio::steady_timer& timer, ServerState& state) {
    timer.expires_after(kTrimInterval);
    timer.async_wait([&timer, &state](boost::system::error_code ec) {
        if (ec || state.stopping) return;
        std::size_t open = 0;
        std::size_t peak = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            open = state.open.size();
            peak = state.peakOpen;
        }
        if (shouldTrim(peak, open)) {
            releaseFreeMemory();
            std::lock_guard<std::mutex> lock(state.mutex);
            state.peakOpen = state.open.size();
        }
        watchMemory(timer, state);
    });
}

}  // namespace

void blockServerSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockServerSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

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
    agents.proxyFrom = &setup.proxyProtocolFrom;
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
    waitForReload(hangup, *setup.tls, setup.reload);
    startAccessLog(kLogInterval);
    asio::steady_timer trim(io);
    watchMemory(trim, api);

    stops.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        api.stopping = true;
        metricsState.stopping = true;
        closeListener(agents);
        closeListener(metrics);
        hangup.cancel();
        trim.cancel();
        stopConnections(api);
        stopConnections(metricsState);
    });

    // The signals were blocked from the start of main, so one that came during start-up waits
    // as pending; from here on the signal sets take them.
    unblockServerSignals();

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < setup.threads; ++i)
        threads.emplace_back([&io] {
            // The main thread, which keeps the process's name, is the first of them.
            netcheck::nameThisThread("io");
            io.run();
        });
    io.run();
    for (std::thread& t : threads) t.join();
    stopAccessLog();
    // Every connection has ended and had its reply. What answered into this server (the writer,
    // the page readers) stops now, while the state it answered into still stands.
    if (setup.drained) setup.drained();
    return true;
}

}  // namespace collector
