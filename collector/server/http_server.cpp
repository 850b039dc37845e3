#include "http_server.h"

#include <pthread.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "access_log.h"
#include "memory_trim.h"
#include "proxy_accept.h"
#include "service_notify.h"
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

// Each I/O thread runs its own lane. New connections are dealt to the lanes in turn by the
// listeners, which run on the first lane; both listeners share one turn.
struct Lanes {
    std::vector<std::unique_ptr<IoLane>> all;
    std::size_t next = 0;  // the first lane's thread only

    IoLane& first() { return *all.front(); }
    IoLane& upcoming() { return *all[next]; }
    IoLane& take() {
        IoLane& lane = upcoming();
        next = (next + 1) % all.size();
        return lane;
    }
};

struct Listener {
    Lanes& lanes;
    // On the first lane, whose one thread runs its handlers and the stop that closes it.
    tcp::acceptor acceptor;
    ServerState& state;
    TlsContexts* tls;  // nullptr: plain HTTP
    // The clients it serves; nullptr or empty: everyone.
    const std::vector<netcheck::CIDRBlock>* allow = nullptr;
    // The load balancers whose connections start with a PROXY header; nullptr or empty: none.
    const std::vector<netcheck::CIDRBlock>* proxyFrom = nullptr;
    asio::steady_timer retry;
    // Connections past the total cap it may take (the metrics listener's reserve).
    std::size_t headroom = 0;
    // Said once per change, not per connection: whether the caps turn connections away (decided
    // on any lane, for connections relayed by a balancer), and whether accepting fails (out of
    // descriptors).
    std::atomic<bool> refusing{false};
    bool acceptFailing = false;

    Listener(Lanes& l, ServerState& s, TlsContexts* contexts)
        : lanes(l), acceptor(l.first().io), state(s), tls(contexts), retry(l.first().io) {}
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
    // Accepts past the first of a turn must not wait (see accept).
    if (!ec) a.non_blocking(true, ec);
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

bool inBlocks(const std::vector<netcheck::CIDRBlock>& blocks, const Peer& peer) {
    if (!peer.address) return false;
    for (const netcheck::CIDRBlock& block : blocks) {
        if (netcheck::cidrContains(block, *peer.address)) return true;
    }
    return false;
}

bool allowed(const Listener& listener, const Peer& peer) {
    if (listener.allow == nullptr || listener.allow->empty()) return true;
    return inBlocks(*listener.allow, peer);
}

// On the connection's lane from here on: the session is made, runs and ends on that thread.
void start(Listener& listener, IoLane& lane, tcp::socket socket, Admission admission, Peer peer,
           std::string early) {
    asio::dispatch(lane.io, [&listener, &lane, socket = std::move(socket), admission,
                             peer = std::move(peer), early = std::move(early)]() mutable {
        if (listener.tls == nullptr)
            return startPlainSession(std::move(socket), listener.state, lane, admission,
                                     std::move(peer));
        startTlsSession(std::move(socket), currentTlsContext(*listener.tls), listener.state, lane,
                        admission, std::move(peer), std::move(early));
    });
}

void admitClient(Listener& listener, IoLane& lane, tcp::socket socket, Peer peer,
                 std::string early);

// A connection from a trusted balancer starts with its PROXY header, which names the client;
// from there on it is the client's connection. While the header is read the connection counts
// under the balancer's address, so that it holds its descriptor within the caps.
bool fromBalancer(Listener& listener, IoLane& lane, tcp::socket& socket, const Peer& balancer) {
    if (listener.proxyFrom == nullptr || !inBlocks(*listener.proxyFrom, balancer)) return false;
    if (!admitConnection(listener.state.limits, balancer)) {
        countRefused(listener.state.metrics, "connection_limit");
        return true;  // the socket closes here
    }
    asio::dispatch(lane.io, [&listener, &lane, socket = std::move(socket), balancer]() mutable {
        readProxyHeader(std::move(socket), balancer, listener.state,
                        [&listener, &lane](tcp::socket s, Peer client, std::string early) {
                            admitClient(listener, lane, std::move(s), std::move(client),
                                        std::move(early));
                        });
    });
    return true;
}

// Both listeners count their connections in the same caps, so that together they never take
// more descriptors than the caps allow.
void admit(Listener& listener, IoLane& lane, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    // The client's one Peer: what every limit, handler, log line and stored report takes.
    Peer peer = makePeer(remote.address().to_string(), listener.state.limits.ipv6PrefixBits);
    if (!allowed(listener, peer)) return;  // the socket closes here
    if (fromBalancer(listener, lane, socket, peer)) return;
    admitClient(listener, lane, std::move(socket), std::move(peer), {});
}

void admitClient(Listener& listener, IoLane& lane, tcp::socket socket, Peer peer,
                 std::string early) {
    ServerState& state = listener.state;
    Admitted admitted = tryAdmit(state.limits, peer, listener.headroom);
    // At the total cap an idle keep-alive connection makes room: new clients are never shut
    // out by connections that only wait.
    if (admitted == Admitted::OverTotal && reclaimIdle(state))
        admitted = tryAdmit(state.limits, peer, listener.headroom);
    if (admitted == Admitted::Yes) {
        if (listener.refusing.exchange(false))
            say("below the connection caps again; accepting connections");
        return start(listener, lane, std::move(socket), Admission::Counted, std::move(peer),
                     std::move(early));
    }
    if (!listener.refusing.exchange(true)) {
        say("connection caps reached (" + std::to_string(openConnections(state.limits)) +
            " open, at most " + std::to_string(state.limits.maxTotal) + " in all and " +
            std::to_string(state.limits.maxPerPeer) + " per address); refusing connections");
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.refusing >= kMaxRefusing) return;  // the socket closes here
        ++state.refusing;
    }
    countRefused(state.metrics, "connection_limit");
    start(listener, lane, std::move(socket), Admission::Refused, std::move(peer), std::move(early));
}

// At most this many connections are taken from the kernel per turn of the first lane's loop: a
// burst of new connections empties the kernel's accept queue before it overflows, while the
// first lane's own connections still get their turns between.
constexpr int kAcceptsPerTurn = 32;

void accept(Listener& listener) {
    IoLane& lane = listener.lanes.take();
    listener.acceptor.async_accept(
        lane.io, [&listener, &lane](boost::system::error_code ec, tcp::socket socket) {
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
            admit(listener, lane, std::move(socket));
            // The listening socket does not block: the loop ends when the queue is empty, and an
            // error here comes back to the next asynchronous accept, which handles it.
            for (int i = 1; i < kAcceptsPerTurn; ++i) {
                IoLane& next = listener.lanes.upcoming();
                tcp::socket more(next.io);
                listener.acceptor.accept(more, ec);
                if (ec) break;
                listener.lanes.take();
                admit(listener, next, std::move(more));
            }
            accept(listener);
        });
}

// On the first lane's thread, as the stop is.
void closeListener(Listener& listener) {
    boost::system::error_code ignored;
    listener.acceptor.close(ignored);
    listener.retry.cancel();
}

// How soon a logged request reaches stdout at most.
constexpr auto kLogInterval = std::chrono::milliseconds(100);

// How often the server looks whether it has just let go of many connections.
constexpr auto kTrimInterval = std::chrono::seconds(1);

void waitForReload(asio::signal_set& hangup, TlsContexts& tls,
                   const std::function<void()>& reload) {
    hangup.async_wait([&hangup, &tls, &reload](boost::system::error_code ec, int) {
        if (ec) return;
        notifyServiceManager(reloadingState());
        // Whatever takes the log's lines on (a rotation, say) gets them all before the reload.
        flushAccessLog();
        std::string error;
        if (loadTlsContext(tls, error)) {
            say("reloaded certificate " + tls.certFile + " and key " + tls.keyFile + ": " +
                describeCertificate(currentCertificate(tls), std::time(nullptr)));
            const std::string warning =
                renewalWarning(tls.certFile, currentCertificate(tls), std::time(nullptr));
            if (!warning.empty()) say(warning);
        } else {
            say("reload failed, keeping the certificate in use: " + error);
        }
        if (reload) reload();
        notifyServiceManager("READY=1");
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
    Lanes lanes;
    for (unsigned i = 0; i < std::max(1u, setup.threads); ++i)
        lanes.all.push_back(std::make_unique<IoLane>());
    // Each lane's loop runs until the stop lets it go and its last connection has ended.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (const auto& lane : lanes.all) keep.push_back(asio::make_work_guard(lane->io));
    // The signals, the timers and the listeners are the first lane's.
    asio::io_context& io = lanes.first().io;
    // Taken before anything listens, so that a signal during start-up is not lost.
    asio::signal_set stops(io, SIGINT, SIGTERM);
    asio::signal_set hangup(io, SIGHUP);

    ServerState api(*setup.api, *setup.limits, *setup.metrics, *setup.bodies);
    api.times = setup.times;
    Listener agents(lanes, api, setup.tls);
    agents.proxyFrom = &setup.proxyProtocolFrom;
    if (!bindListener(agents, setup.listen, error)) return false;

    ServerState metricsState(*setup.metricsRoutes, *setup.limits, *setup.metrics, *setup.bodies);
    metricsState.times = setup.times;
    // Scrapes every few seconds would drown the access log and the counts.
    metricsState.observed = false;
    Listener metrics(lanes, metricsState, nullptr);
    metrics.allow = &setup.metricsAllow;
    metrics.headroom = setup.limits->reserve;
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
        notifyServiceManager("STOPPING=1");
        api.stopping = true;
        metricsState.stopping = true;
        closeListener(agents);
        closeListener(metrics);
        hangup.cancel();
        trim.cancel();
        stopConnections(api);
        stopConnections(metricsState);
        for (auto& guard : keep) guard.reset();
    });

    // Ready before the signals are let in: a reload that came during start-up is the manager's
    // next news (RELOADING=1), after this.
    notifyServiceManager("READY=1\nSTATUS=listening on " + endpointText(bound));
    // The signals were blocked from the start of main, so one that came during start-up waits
    // as pending; from here on the signal sets take them.
    unblockServerSignals();

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < lanes.all.size(); ++i)
        threads.emplace_back([&lane = *lanes.all[i]] {
            netcheck::nameThisThread("io");
            lane.io.run();
        });
    // The main thread, which keeps the process's name, runs the first lane.
    io.run();
    for (std::thread& t : threads) t.join();
    stopAccessLog();
    // Every connection has ended and had its reply. What answered into this server (the writer,
    // the page readers) stops now, while the state it answered into still stands.
    if (setup.drained) setup.drained();
    return true;
}

}  // namespace collector
