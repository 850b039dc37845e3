// Limits per client: how many connections one client may hold open, and how fast it may submit
// reports (a token bucket). A client is an IPv4 address or an IPv6 prefix (limitKey).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "peer.h"

namespace collector {

inline constexpr int kDefaultIPv6LimitPrefix = 64;

// Connections past the total cap that only the metrics listener (/metrics, /healthz) may take,
// so that monitoring still gets in while the agents' connections fill the cap.
inline constexpr std::size_t kMonitoringReserve = 16;

// The key a client's limits are counted under: an IPv4 address alone (an IPv4-mapped IPv6
// address counts as IPv4), an IPv6 address by its first ipv6PrefixBits bits, as
// "2001:db8:1:2::/64". One host is commonly given a whole /64, so counting single IPv6
// addresses would give it 2^64 buckets. Text that is no address is its own key.
std::string limitKey(std::string_view address, int ipv6PrefixBits);

struct ConnectionLimits {
    std::size_t maxTotal = 4096;
    std::size_t maxPerPeer = 512;              // per limitKey
    std::size_t reserve = kMonitoringReserve;  // past maxTotal, for the metrics listener
    int ipv6PrefixBits = kDefaultIPv6LimitPrefix;  // the limit key of each connection's Peer
    std::mutex mutex;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perPeer;
};

enum class Admitted { Yes, OverTotal, OverPeer };

// Counts a new connection from peer and returns Yes, or says which cap it would pass (counting
// nothing). headroom: connections past maxTotal this one may use.
Admitted tryAdmit(ConnectionLimits& limits, const Peer& peer, std::size_t headroom = 0);
inline bool admitConnection(ConnectionLimits& limits, const Peer& peer) {
    return tryAdmit(limits, peer) == Admitted::Yes;
}
// holdsSlot false: the connection gave its place in the total back already (releaseSlot).
void releaseConnection(ConnectionLimits& limits, const Peer& peer, bool holdsSlot = true);
// Gives back one place in the total for a connection that is closing; its address stays
// counted until it has closed.
void releaseSlot(ConnectionLimits& limits);
std::size_t openConnections(ConnectionLimits& limits);

struct RateLimit {
    double perSecond = 5;  // tokens added per second
    double burst = 300;    // bucket size: reports one client may send at once
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets;
};

// Takes one token from the bucket of peer's limit key; false when it is empty. seconds tells
// when the next token is due.
bool takeToken(RateLimit& limit, const Peer& peer, std::chrono::steady_clock::time_point now,
               double& retryAfterSeconds);

}  // namespace collector
