// The first step of a connection from a trusted load balancer: its PROXY header is read before
// anything else (before the TLS handshake), and the connection then goes on as one from the
// client the header names.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "server_state.h"

namespace collector {

// How long a balancer may take to send its header; it sends it with the connection.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{5};

// The connection after its header: the client (the balancer itself for a health check or an
// unnamed client) and the bytes that came after the header, the start of the TLS handshake.
using ProxyAccepted =
    std::function<void(boost::asio::ip::tcp::socket socket, Peer client, std::string early)>;

// Reads the header off socket, accepted from balancer. The connection counts under
// the balancer's address in state.limits while it is read; the caller has admitted it so.
// On a valid header that count is released and then is called; on anything else (a missing or
// malformed header, a timeout, the server stopping) the count is released and the connection
// closed. Stoppable like any connection of state.
void readProxyHeader(boost::asio::ip::tcp::socket socket, Peer balancer, ServerState& state,
                     ProxyAccepted then);

}  // namespace collector
