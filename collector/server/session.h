// One HTTP/1.1 connection, over TLS or plain TCP, from accept to close.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "server_state.h"

namespace collector {

enum class Admission {
    Counted,  // under the caps, counted in state.limits
    Refused,  // over a cap: answered with 503 and closed
};

// A connection relayed by a load balancer: the client its PROXY header named, and the bytes
// read past the header (the start of the TLS handshake). Empty: the socket's own peer.
struct Relayed {
    std::string clientAddress;
    std::string early;
};

// Starts serving socket over TLS with context; the session keeps the context alive. Called on
// lane's thread, whose event loop the socket belongs to and which runs the whole session.
void startTlsSession(boost::asio::ip::tcp::socket socket,
                     std::shared_ptr<boost::asio::ssl::context> context, ServerState& state,
                     IoLane& lane, Admission admission, Relayed relayed = {});

// Starts serving socket as plain HTTP (the metrics listener); the same of lane.
void startPlainSession(boost::asio::ip::tcp::socket socket, ServerState& state, IoLane& lane,
                       Admission admission);

}  // namespace collector
