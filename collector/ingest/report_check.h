// Checks a submitted report body: one JSON object whose members are exactly the eight report
// keys, each holding a string.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// The report's fields by name: the one numbering that the check, the stored form, the export,
// the pages and the API share.
enum class ReportField : std::size_t {
    School,
    LocalIp,
    PublicIp,
    ConfiguredDns,
    InterfacesInfo,
    Routes,
    OutboundIf,
    C4Result,
};

// The report's keys, in ReportField order, which is the order the agent writes them; also the
// database column names.
inline constexpr std::array<std::string_view, 8> kReportKeys = {
    "school",          "local_ip", "public_ip",   "configured_dns",
    "interfaces_info", "routes",   "outbound_if", "c4_result"};

inline constexpr std::string_view reportKey(ReportField field) {
    return kReportKeys[static_cast<std::size_t>(field)];
}

// The bodies the service reads at most; a longer one is refused unread.
inline constexpr std::size_t kMaxReportBytes = 1024 * 1024;

struct CheckedReport {
    std::array<std::string, kReportKeys.size()> fields;  // in ReportField order

    std::string& operator[](ReportField field) { return fields[static_cast<std::size_t>(field)]; }
    const std::string& operator[](ReportField field) const {
        return fields[static_cast<std::size_t>(field)];
    }
};

// Spare bytes after a body's end that let the check read it in place (a body whose capacity
// leaves fewer is copied first).
inline constexpr std::size_t kReportCheckPadding = 64;

// Fills out and returns true when body is a valid report; otherwise returns false with a
// one-line reason (which never echoes the input) in reason.
bool checkReport(const std::string& body, CheckedReport& out, std::string& reason);

// The two readings checkReport makes of a body, apart, so that a test can hold them to the same
// verdict and the same fields for any bytes (the size limit is checkReport's alone):
// - the fast one, true only for a valid report (reading in place when body has the padding);
// - the event-driven one, whose verdict and reasons stand whenever the fast one says no.
bool fastReportCheck(const std::string& body, CheckedReport& out);
bool eventReportCheck(std::string_view body, CheckedReport& out, std::string& reason);

}  // namespace collector
