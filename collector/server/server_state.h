// What all connections of one server share: the routes, the limits, the counters, the stop
// flag, and the registry that lets a stop reach every open connection.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "body_budget.h"
#include "connection_times.h"
#include "metrics.h"
#include "peer_limits.h"
#include "reply_outbox.h"
#include "router.h"

namespace collector {

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr unsigned kMaxRequestsPerConnection = 1000;
// What a connection reads ahead of the parser: room for the header section and a little more,
// so that a connection whose body has not been let in holds no more than this of it.
inline constexpr std::size_t kReadBufferBytes = kMaxHeaderBytes + 8 * 1024;

// Connection::idleSince once the connection has been taken to make room for a new one.
inline constexpr std::int64_t kReclaimed = -1;

struct Connection {
    virtual ~Connection() = default;
    // Ends the connection if it is between requests, or lets its request finish with a reply
    // that closes it. Callable from any thread.
    virtual void stop() = 0;
    // Since when (steady clock ticks) the connection has waited idle for its next request; 0
    // while it is busy, kReclaimed once taken. Read by any thread, so that the connection
    // idle longest is found without visiting each connection's own thread. A connection taken
    // while idle is closed by its stop, or by itself if a request came meanwhile.
    std::atomic<std::int64_t> idleSince{0};
};

// One I/O thread: its own event loop, which serves the connections handed to it from accept to
// close, and the outbox through which other threads answer them. A connection never moves
// between threads, so its handlers need no strand and its memory is made and freed on one
// thread; the threads share no queue, so they never wait on each other's lock.
struct IoLane {
    boost::asio::io_context io{1};  // run by one thread only
    ReplyOutbox outbox{io};
};

struct ServerState {
    const Router& router;
    ConnectionLimits& limits;
    Metrics& metrics;
    BodyBudget& bodies;
    bool observed = true;  // its requests are logged and counted
    ConnectionTimes times;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
    std::size_t peakOpen = 0;  // the most open at once since memory was last trimmed; under mutex
    std::size_t refusing = 0;  // connections over the caps being told so; under mutex

    ServerState(const Router& routes, ConnectionLimits& caps, Metrics& counters, BodyBudget& budget)
        : router(routes), limits(caps), metrics(counters), bodies(budget) {}
};

// Returns whether the server is stopping (the connection should stop at once).
bool registerConnection(ServerState& state, const std::shared_ptr<Connection>& connection);
void unregisterConnection(ServerState& state, Connection* connection);
// Tells every open connection to stop.
void stopConnections(ServerState& state);
// At the total cap: takes the connection that has been idle longest, gives its place in the
// total back and tells it to close, as a keep-alive connection may be closed at any time
// between requests. False when none is idle.
bool reclaimIdle(ServerState& state);

}  // namespace collector
