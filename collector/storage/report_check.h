// Checks a submitted report body: one JSON object whose members are exactly the eight report
// keys, each holding a string.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// The report's keys, in the order the agent writes them; also the database column names.
inline constexpr std::array<std::string_view, 8> kReportKeys = {
    "school",          "local_ip", "public_ip",   "configured_dns",
    "interfaces_info", "routes",   "outbound_if", "c4_result"};

// The bodies the service reads at most; a longer one is refused unread.
inline constexpr std::size_t kMaxReportBytes = 1024 * 1024;

struct CheckedReport {
    std::array<std::string, kReportKeys.size()> fields;  // in kReportKeys order
};

// Fills out and returns true when body is a valid report; otherwise returns false with a
// one-line reason (which never echoes the input) in reason.
bool checkReport(std::string_view body, CheckedReport& out, std::string& reason);

}  // namespace collector
