// Label values of the labelled gauges, from texts that reports choose: bounded in bytes, valid
// UTF-8 and still apart when two texts share their first bytes (Prometheus refuses a whole
// scrape in which two series have one label set).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// The bytes of "~" and the hash a cut label ends with.
inline constexpr std::size_t kLabelHashBytes = 9;

// text as a label of at most maxBytes bytes (more than kLabelHashBytes): whole when it fits,
// else cut at a character boundary and ended with "~" and eight hex digits of hash, the hash
// of the whole text (which text may hold only the start of). forceHash: ended so even when it
// fits, for two texts that are the same whole. Bytes that are not UTF-8 become U+FFFD first.
std::string metricLabel(std::string_view text, std::size_t maxBytes, unsigned long long hash,
                        bool forceHash = false);

}  // namespace collector
