// Every report under a filter as one file for scripts and spreadsheets, made a block at a time
// in id order: CSV (a byte-order mark, a header line, cells made inert for spreadsheets as the
// staff downloads are) or JSON Lines (one object a line, every value exact). Both carry the
// stored verdict codes and times as ISO 8601 with the collector's offset. The HTTP export and
// the export subcommand make the same bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "admin_queries.h"

namespace collector {

enum class ExportFormat { Csv, JsonLines };

// "csv" or "jsonl"; false for anything else.
bool parseExportFormat(std::string_view name, ExportFormat& out);

// The columns of the CSV header and the members of each JSON object, in order: the row's own
// three, the report's fields (kReportKeys, in ReportField order), then what was made of them.
// first_dns is the server the probe asked ("" when it went through the system resolver); cause a
// failed report's cause (failure_cause.h), "" for the others.
inline constexpr std::size_t kExportFieldsAt = 3;
inline constexpr std::array<const char*, 19> kExportColumns = {
    "id",       "received_at", "peer",           "school",
    "local_ip", "public_ip",   "configured_dns", "interfaces_info",
    "routes",   "outbound_if", "c4_result",      "school_key",
    "verdict",  "cause",       "exit_ip",        "exit_carrier",
    "first_dns", "answers",    "raw_body"};

constexpr bool exportColumnsNameTheFields() {
    for (std::size_t i = 0; i < kReportKeys.size(); ++i)
        if (kReportKeys[i] != kExportColumns[kExportFieldsAt + i]) return false;
    return true;
}
static_assert(exportColumnsNameTheFields(), "the export's columns follow the report's fields");

// Where an export has got to.
struct ReportCursor {
    ReportFilter filter;
    ExportFormat format = ExportFormat::Csv;
    long long afterId = 0;  // the last report written
    bool headWritten = false;
};

// NotFound: what the reply is about does not exist (404 when it is the first block).
enum class BlockOutcome { More, Done, Failed, NotFound };

// About what one block holds: a block ends at the first report that takes it past this.
inline constexpr std::size_t kExportBlockBytes = 256 * 1024;

// Appends the next block to out: the file's head first, then reports in id order until out
// holds blockBytes or they end (Done). Failed when the database cannot be read (or its read
// was interrupted); stops early once cancelled is set.
BlockOutcome nextReportBlock(SqlConnection& db, ReportCursor& cursor, std::string& out,
                             std::size_t blockBytes = kExportBlockBytes,
                             const std::atomic<bool>* cancelled = nullptr);

}  // namespace collector
