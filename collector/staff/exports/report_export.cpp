/*
 * Writes stored reports as CSV lines or JSON objects, one block per call of nextReportBlock. The
 * caller passes the same ReportCursor each time; it remembers whether the head is out and which
 * report was written last, and the calls go on while More is returned. Both formats draw their
 * last eight values from madeOf, so its order must follow kExportColumns.
 */
#include "report_export.h"

#include "csv.h"
#include "local_time.h"
#include "report_json.h"

namespace collector {

namespace {

// Reports asked of the database per block at most; the block's size usually ends it first.
constexpr long long kRowsPerQuery = 4096;

// The columns after the report's fields, in kExportColumns order.
std::array<const std::string*, 8> madeOf(const ReportRow& r) {
    // Points into r instead of copying, so the array must not outlive the row. Three columns of
    // the row's own, eight report fields and these eight make the 19 of kExportColumns.
    return {&r.schoolKey, &r.verdict,  &r.cause,   &r.exitIP,
            &r.exitCarrier, &r.firstDNS, &r.answers, &r.rawBody};
}

void appendCsvRow(std::string& out, const ReportRow& r) {
    std::vector<std::string> cells = {std::to_string(r.id), isoLocal(r.receivedAt), r.peer};
    cells.reserve(kExportColumns.size());
    for (const std::string& field : r.report.fields) cells.push_back(field);
    for (const std::string* value : madeOf(r)) cells.push_back(*value);
    appendCsvLine(out, cells);
}

}  // namespace

bool parseExportFormat(std::string_view name, ExportFormat& out) {
    if (name == "csv") {
        out = ExportFormat::Csv;
        return true;
    }
    if (name == "jsonl") {
        out = ExportFormat::JsonLines;
        return true;
    }
    return false;
}

Json timeJson(const std::string& storedUtc) {
    // A missing time becomes null. One that isoLocal gives back empty keeps its stored text, so
    // the value is not lost.
    if (storedUtc.empty()) return nullptr;
    const std::string local = isoLocal(storedUtc);
    return local.empty() ? Json(storedUtc) : Json(local);
}

Json reportJson(const ReportRow& r) {
    Json j;
    j[kExportColumns[0]] = r.id;
    j[kExportColumns[1]] = timeJson(r.receivedAt);
    j[kExportColumns[2]] = r.peer;
    for (std::size_t i = 0; i < kReportKeys.size(); ++i)
        j[kExportColumns[kExportFieldsAt + i]] = r.report.fields[i];
    // With eight fields starting at column 3, this is 11, which is school_key, the first value of
    // madeOf.
    std::size_t column = kExportFieldsAt + kReportKeys.size();
    for (const std::string* value : madeOf(r)) j[kExportColumns[column++]] = *value;
    return j;
}

std::string jsonText(const Json& value) {
    // An indent of -1 keeps the object on one line, as JSON Lines needs. The replace handler puts
    // U+FFFD for invalid UTF-8, where the default would throw and end the export.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

BlockOutcome nextReportBlock(SqlConnection& db, ReportCursor& cursor, std::string& out,
                             std::size_t blockBytes, const std::atomic<bool>* cancelled) {
    if (!cursor.headWritten) {
        if (cursor.format == ExportFormat::Csv) {
            out += kCsvByteOrderMark;
            bool first = true;
            for (const char* column : kExportColumns) {
                if (!first) out += ',';
                first = false;
                // The names go in without quoting, so none may hold a comma, quote or line break.
                out += column;
            }
            out += "\r\n";
        }
        cursor.headWritten = true;
    }
    long long seen = 0;
    bool full = false;
    const bool read =
        forEachReport(db, cursor.filter, cursor.afterId, kRowsPerQuery, [&](const ReportRow& r) {
            ++seen;
            cursor.afterId = r.id;
            if (cursor.format == ExportFormat::Csv) {
                appendCsvRow(out, r);
            } else {
                out += jsonText(reportJson(r));
                out += '\n';
            }
            // Counts everything in out, so the caller should pass it empty each time; with an
            // earlier block still inside, each call would add a single report.
            full = out.size() >= blockBytes || (cancelled != nullptr && *cancelled);
            return !full;
        });
    if (!read) return BlockOutcome::Failed;
    return full || seen == kRowsPerQuery ? BlockOutcome::More : BlockOutcome::Done;
}

}  // namespace collector
