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
#include <vector>

#include "../storage/report_writer.h"

namespace collector {

// How stale the count of flagged resolvers may be: it takes a query, run off the I/O threads,
// so it is refreshed at most this often whatever the scrape interval.
inline constexpr std::chrono::seconds kFlaggedRefresh{5};

// One (school, resolver) in a state other than fine, as the labelled gauge shows it.
struct ResolverStateSeries {
    std::string school, resolver, state;
};
// The gauge's bound: reports make new school names and resolvers at will, so the series are
// cut to the worst this many (the rest counted apart), each label to this many bytes.
inline constexpr std::size_t kMaxResolverStates = 500;
inline constexpr std::size_t kResolverLabelBytes = 64;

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
    // From the same count, under mutex: the series of the labelled gauge, and how many
    // non-fine pairs the bound left out (-1 until first counted).
    std::vector<ResolverStateSeries> resolverStates;
    long long resolverStatesOmitted = -1;
    std::chrono::steady_clock::time_point flaggedAsked{};  // under mutex
    // The served certificate's end (Unix seconds; the TLS contexts' own), 0 while unknown.
    const std::atomic<long long>* certificateNotAfter = nullptr;
};

void countRequest(Metrics& metrics, const std::string& route, int status);
void countRefused(Metrics& metrics, const std::string& reason);

// The Prometheus text exposition (version 0.0.4) of everything counted. Asks for a fresh count
// of the flagged resolvers when the last one is older than kFlaggedRefresh. storeUp: whether
// reports can be stored now (what /healthz says).
std::string renderMetrics(Metrics& metrics, const WriterStats& writer, std::size_t connections,
                          bool storeUp);

}  // namespace collector
