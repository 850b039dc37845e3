#include "https_phase_timer.h"

#include <sys/socket.h>

#include <cerrno>

namespace netcheck {

namespace {

thread_local PhaseTimer* activeTimer = nullptr;

long elapsedMs(PhaseTimer::Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(PhaseTimer::Clock::now() - since)
            .count());
}

}  // namespace

ActivePhaseTimer::ActivePhaseTimer(PhaseTimer& timer) {
    activeTimer = &timer;
}

ActivePhaseTimer::~ActivePhaseTimer() {
    // Clears rather than restores the earlier timer, so scopes on one thread must not nest.
    activeTimer = nullptr;
}

void onTlsInfo(const SSL*, int where, int) noexcept {
    PhaseTimer* t = activeTimer;
    if (t == nullptr) return;
    if (where & SSL_CB_HANDSHAKE_START) {
        t->inHandshake = true;
        t->handshakeStart = PhaseTimer::Clock::now();
        // From here only the handshake limit applies, until another socket is opened.
        t->connecting = CURL_SOCKET_BAD;
    }
    if (where & SSL_CB_HANDSHAKE_DONE) t->inHandshake = false;
}

int onSocketOpened(void* userdata, curl_socket_t fd, curlsocktype purpose) noexcept {
    auto* t = static_cast<PhaseTimer*>(userdata);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        t->connecting = fd;
        t->tcpStart = PhaseTimer::Clock::now();
    }
    return CURL_SOCKOPT_OK;
}

const char* overdueCause(PhaseTimer& t) noexcept {
    if (t.connecting != CURL_SOCKET_BAD) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername(t.connecting, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ||
            errno != ENOTCONN) {
            t.connecting = CURL_SOCKET_BAD;  // connected (or gone): the TCP phase is over
        } else if (elapsedMs(t.tcpStart) > kTcpConnectLimitMs * t.scale) {
            return "dial tcp: i/o timeout";
        }
    }
    if (t.inHandshake && elapsedMs(t.handshakeStart) > kTlsHandshakeLimitMs * t.scale)
        return "TLS handshake timeout";
    return nullptr;
}

}  // namespace netcheck
