// The TCP connect and TLS handshake limits of one transfer. libcurl has a single connect
// timeout spanning name lookup, TCP and TLS together; these timers tell the phases apart.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>

namespace netcheck {

inline constexpr long kTcpConnectLimitMs = 30000;
inline constexpr long kTlsHandshakeLimitMs = 10000;

struct PhaseTimer {
    using Clock = std::chrono::steady_clock;
    // The limits above times the request's scale (1 but in a test build run under valgrind).
    long scale = 1;
    // TCP phase of the newest connection: from socket creation until the peer is connected.
    curl_socket_t connecting = CURL_SOCKET_BAD;
    Clock::time_point tcpStart;
    // TLS phase: from handshake start until done.
    bool inHandshake = false;
    Clock::time_point handshakeStart;
};

// While a transfer runs on this thread, TLS events of any connection go to its timer. A pooled
// connection outlives the request that opened it, and OpenSSL keeps reporting on it (TLS 1.3
// session tickets and key updates count as handshakes), so the events are routed by thread
// rather than by a pointer stored with the connection.
class ActivePhaseTimer {
  public:
    explicit ActivePhaseTimer(PhaseTimer& timer);
    ~ActivePhaseTimer();
    ActivePhaseTimer(const ActivePhaseTimer&) = delete;
    ActivePhaseTimer& operator=(const ActivePhaseTimer&) = delete;
};

// For SSL_CTX_set_info_callback: marks handshake start and end.
void onTlsInfo(const SSL* ssl, int where, int ret) noexcept;

// For CURLOPT_SOCKOPTFUNCTION (userdata: the PhaseTimer): a new connection's TCP phase starts.
int onSocketOpened(void* userdata, curl_socket_t fd, curlsocktype purpose) noexcept;

// The cause when a phase has run past its limit, else nullptr. Called often (from libcurl's
// progress callback, at least once a second, and from a TLS read callback while the handshake
// receives bytes).
const char* overdueCause(PhaseTimer& timer) noexcept;

}  // namespace netcheck
