// Limits per client address: how many connections one address may hold open, and how fast it
// may submit reports (a token bucket).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace collector {

struct ConnectionLimits {
    std::size_t maxTotal = 4096;
    std::size_t maxPerPeer = 512;
    std::mutex mutex;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perPeer;
};

// Counts a new connection from peer and returns true, or returns false (counting nothing) when
// it would pass either cap.
bool admitConnection(ConnectionLimits& limits, const std::string& peer);
void releaseConnection(ConnectionLimits& limits, const std::string& peer);
std::size_t openConnections(ConnectionLimits& limits);

struct RateLimit {
    double perSecond = 5;  // tokens added per second
    double burst = 300;    // bucket size: reports one address may send at once
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets;
};

// Takes one token from peer's bucket; false when it is empty. seconds tells when the next
// token is due.
bool takeToken(RateLimit& limit, const std::string& peer, std::chrono::steady_clock::time_point now,
               double& retryAfterSeconds);

}  // namespace collector
