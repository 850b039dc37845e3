// Counters for the metrics listener, and their Prometheus text form.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "../storage/report_writer.h"

namespace collector {

struct Metrics {
    std::mutex mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> requests;  // (route, status)
    std::map<std::string, std::uint64_t> refused;                   // reason
};

void countRequest(Metrics& metrics, const std::string& route, int status);
void countRefused(Metrics& metrics, const std::string& reason);

// The Prometheus text exposition (version 0.0.4) of everything counted.
std::string renderMetrics(Metrics& metrics, const WriterStats& writer, std::size_t connections);

}  // namespace collector
