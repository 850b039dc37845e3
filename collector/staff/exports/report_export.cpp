#include "report_export.h"

#include "csv.h"
#include "local_time.h"
#include "report_json.h"

namespace collector {

namespace {

// Reports asked of the database per block at most; the block's size usually ends it first.
constexpr long long kRowsPerQuery = 4096;

void appendCsvRow(std::string& out, const ReportRow& r) {
    const std::string id = std::to_string(r.id);
    const std::string at = isoLocal(r.fields[0]);
    const auto& f = r.fields;
    appendCsvLine(out, {id, at, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], r.schoolKey,
                        r.verdict, r.cause, r.exitIP, r.exitCarrier, r.firstDNS, r.answers,
                        f[10]});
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
    if (storedUtc.empty()) return nullptr;
    const std::string local = isoLocal(storedUtc);
    return local.empty() ? Json(storedUtc) : Json(local);
}

Json reportJson(const ReportRow& r) {
    Json j;
    j[kExportColumns[0]] = r.id;
    j[kExportColumns[1]] = timeJson(r.fields[0]);
    for (std::size_t i = 1; i < 10; ++i) j[kExportColumns[i + 1]] = r.fields[i];
    j[kExportColumns[11]] = r.schoolKey;
    j[kExportColumns[12]] = r.verdict;
    j[kExportColumns[13]] = r.cause;
    j[kExportColumns[14]] = r.exitIP;
    j[kExportColumns[15]] = r.exitCarrier;
    j[kExportColumns[16]] = r.firstDNS;
    j[kExportColumns[17]] = r.answers;
    j[kExportColumns[18]] = r.fields[10];
    return j;
}

std::string jsonText(const Json& value) {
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
            full = out.size() >= blockBytes || (cancelled != nullptr && *cancelled);
            return !full;
        });
    if (!read) return BlockOutcome::Failed;
    return full || seen == kRowsPerQuery ? BlockOutcome::More : BlockOutcome::Done;
}

}  // namespace collector
