#include "peer_limits.h"

#include <algorithm>

namespace collector {

namespace {

// Buckets of addresses that have been quiet long enough to be full again carry no
// information; they are dropped once the table grows past this.
constexpr std::size_t kPruneAbove = 10000;

double refilled(const RateLimit& limit, const RateLimit::Bucket& b,
                std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    return std::min(limit.burst, b.tokens + elapsed * limit.perSecond);
}

}  // namespace

bool admitConnection(ConnectionLimits& limits, const std::string& peer) {
    std::lock_guard<std::mutex> lock(limits.mutex);
    if (limits.open >= limits.maxTotal) return false;
    std::size_t& mine = limits.perPeer[peer];
    if (mine >= limits.maxPerPeer) {
        if (mine == 0) limits.perPeer.erase(peer);
        return false;
    }
    ++mine;
    ++limits.open;
    return true;
}

void releaseConnection(ConnectionLimits& limits, const std::string& peer) {
    std::lock_guard<std::mutex> lock(limits.mutex);
    const auto it = limits.perPeer.find(peer);
    if (it == limits.perPeer.end()) return;
    if (--it->second == 0) limits.perPeer.erase(it);
    --limits.open;
}

std::size_t openConnections(ConnectionLimits& limits) {
    std::lock_guard<std::mutex> lock(limits.mutex);
    return limits.open;
}

bool takeToken(RateLimit& limit, const std::string& peer, std::chrono::steady_clock::time_point now,
               double& retryAfterSeconds) {
    std::lock_guard<std::mutex> lock(limit.mutex);
    if (limit.buckets.size() > kPruneAbove) {
        std::erase_if(limit.buckets, [&](const auto& entry) {
            return refilled(limit, entry.second, now) >= limit.burst;
        });
    }
    auto [it, fresh] = limit.buckets.try_emplace(peer);
    RateLimit::Bucket& b = it->second;
    b.tokens = fresh ? limit.burst : refilled(limit, b, now);
    b.last = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    retryAfterSeconds = limit.perSecond > 0 ? (1 - b.tokens) / limit.perSecond : 60;
    return false;
}

}  // namespace collector
