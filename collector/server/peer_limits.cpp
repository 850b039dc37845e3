/*
 * Decides whether a client may open another connection or submit another report. Connections are
 * counted per limit key and in total under one mutex, so each admission must be matched by one
 * release; reports draw on token buckets that refill by elapsed time, worked out only when a
 * bucket is looked at.
 */
#include "peer_limits.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ip_text.h"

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

std::string limitKey(std::string_view address, int ipv6PrefixBits) {
    return netcheck::prefixKey(address, ipv6PrefixBits);
}

Admitted tryAdmit(ConnectionLimits& limits, const Peer& peer, std::size_t headroom) {
    const std::string& key = peer.limitKey;
    std::lock_guard<std::mutex> lock(limits.mutex);
    // The lookup inserts a zero entry for a new key, so the refusals below erase it again;
    // otherwise refused clients would fill the map.
    std::size_t& mine = limits.perPeer[key];
    if (mine >= limits.maxPerPeer) {
        if (mine == 0) limits.perPeer.erase(key);
        return Admitted::OverPeer;
    }
    if (limits.open >= limits.maxTotal + headroom) {
        if (mine == 0) limits.perPeer.erase(key);
        return Admitted::OverTotal;
    }
    ++mine;
    ++limits.open;
    return Admitted::Yes;
}

void releaseConnection(ConnectionLimits& limits, const Peer& peer, bool holdsSlot) {
    const std::string& key = peer.limitKey;
    std::lock_guard<std::mutex> lock(limits.mutex);
    const auto it = limits.perPeer.find(key);
    // An unknown key changes neither count.
    if (it == limits.perPeer.end()) return;
    if (--it->second == 0) limits.perPeer.erase(it);
    if (holdsSlot) --limits.open;
}

void releaseSlot(ConnectionLimits& limits) {
    std::lock_guard<std::mutex> lock(limits.mutex);
    --limits.open;
}

std::size_t openConnections(ConnectionLimits& limits) {
    std::lock_guard<std::mutex> lock(limits.mutex);
    return limits.open;
}

bool takeToken(RateLimit& limit, const Peer& peer, std::chrono::steady_clock::time_point now,
               double& retryAfterSeconds) {
    const std::string& key = peer.limitKey;
    std::lock_guard<std::mutex> lock(limit.mutex);
    if (limit.buckets.size() > kPruneAbove) {
        // A full bucket acts just like a fresh one, so dropping it loses nothing.
        std::erase_if(limit.buckets, [&](const auto& entry) {
            return refilled(limit, entry.second, now) >= limit.burst;
        });
    }
    auto [it, fresh] = limit.buckets.try_emplace(key);
    RateLimit::Bucket& b = it->second;
    b.tokens = fresh ? limit.burst : refilled(limit, b, now);
    b.last = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    // With 0.25 tokens left and 5 per second, the wait is 0.75 / 5 = 0.15 s. A bucket that never
    // refills answers 60.
    retryAfterSeconds = limit.perSecond > 0 ? (1 - b.tokens) / limit.perSecond : 60;
    return false;
}

}  // namespace collector
