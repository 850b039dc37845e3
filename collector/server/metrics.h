// Counters for the metrics listener, and their Prometheus text form.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "../storage/report_writer.h"

namespace collector {

// How stale the count of flagged resolvers may be: it takes a query, run off the I/O threads,
// so it is refreshed at most this often whatever the scrape interval.
inline constexpr std::chrono::seconds kFlaggedRefresh{5};

struct Metrics {
    std::mutex mutex;
    // route -> status -> count; found by the route's text, so counting allocates nothing
    std::map<std::string, std::map<int, std::uint64_t>, std::less<>> requests;
    std::map<std::string, std::uint64_t> refused;  // reason
    // Resolvers flagged now under the rule; -1 until first counted.
    std::atomic<long long> flaggedResolvers{-1};
    // Starts a count that stores its result in flaggedResolvers (and must not block); called by
    // a scrape at most every kFlaggedRefresh. Empty: the gauge is not shown.
    std::function<void()> countFlagged;
    std::chrono::steady_clock::time_point flaggedAsked{};  // under mutex
    // The served certificate's end (Unix seconds; the TLS contexts' own), 0 while unknown.
    const std::atomic<long long>* certificateNotAfter = nullptr;
};

void countRequest(Metrics& metrics, const std::string& route, int status);
void countRefused(Metrics& metrics, const std::string& reason);

// The Prometheus text exposition (version 0.0.4) of everything counted. Asks for a fresh count
// of the flagged resolvers when the last one is older than kFlaggedRefresh.
std::string renderMetrics(Metrics& metrics, const WriterStats& writer, std::size_t connections);

}  // namespace collector
