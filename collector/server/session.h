// One HTTP/1.1 connection, over TLS or plain TCP, from accept to close.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "peer.h"
#include "server_state.h"

namespace collector {

enum class Admission {
    Counted,  // under the caps, counted in state.limits
    Refused,  // over a cap: answered with 503 and closed
};

// Starts serving socket, from peer (the client a load balancer's PROXY header named, or the
// socket's own), over TLS with context; the session keeps the context alive. early: bytes read
// past a PROXY header, the start of the TLS handshake. Called on lane's thread, whose event
// loop the socket belongs to and which runs the whole session.
void startTlsSession(boost::asio::ip::tcp::socket socket,
                     std::shared_ptr<boost::asio::ssl::context> context, ServerState& state,
                     IoLane& lane, Admission admission, Peer peer, std::string early = {});

// Starts serving socket as plain HTTP (the metrics listener); the same of lane.
void startPlainSession(boost::asio::ip::tcp::socket socket, ServerState& state, IoLane& lane,
                       Admission admission, Peer peer);

}  // namespace collector
