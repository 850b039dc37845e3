// The staff pages' reads: plain rows from the summary tables and the reports. Sort keys are
// chosen from a fixed list, never copied into SQL.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_handles.h"
#include "svg_chart.h"

namespace collector {

// What a query reads of each text field written by a report's sender: the whole value
// (kWholeFields, for the CSV downloads) or its first prefixBytes bytes (displayPrefixBytes), so
// that a page never holds a long value whole.
inline constexpr std::size_t kWholeFields = 0;

struct SchoolRow {
    std::string school;
    long long newestReport = 0;  // the school's newest report (0 when none is left), for links
    long long reports = 0;
    std::string lastAt;
    std::array<long long, 4> verdicts{};  // ok, mismatch, failed, unknown
    long long exits = 0;
};

struct DnsRow {
    std::string server;
    long long reports = 0;
    std::array<long long, 4> verdicts{};
};

struct ReportRow {
    long long id = 0;
    // received_at, peer, school, local_ip, public_ip, configured_dns, interfaces_info, routes,
    // outbound_if, c4_result, raw_body
    std::array<std::string, 11> fields;
    std::string verdict, exitIP, exitCarrier, firstDNS, answers;
};

// The overview's columns, in display order; the query's "sort" names one of these.
inline constexpr std::array<const char*, 8> kSchoolSortKeys = {
    "school", "reports", "last", "ok", "mismatch", "failed", "unknown", "exits"};

struct SchoolPage {
    std::vector<SchoolRow> rows;
    long long total = 0;
};

// sortKey indexes kSchoolSortKeys; limit < 0: all rows.
bool querySchools(sqlite3* db, std::size_t sortKey, bool descending, long long offset,
                  long long limit, std::size_t prefixBytes, SchoolPage& out);

// Days from firstDay on (inclusive), as stored; days without reports are missing.
bool queryDays(sqlite3* db, const std::string& firstDay, std::vector<DayCounts>& out);

// The school's name is read whole.
std::optional<SchoolRow> querySchool(sqlite3* db, const std::string& school);

// The whole name of the school that sent report id.
std::optional<std::string> querySchoolOfReport(sqlite3* db, long long id);

// Most mismatches first: the first row names the resolver to fix. limit < 0: all rows.
bool querySchoolDNS(sqlite3* db, const std::string& school, long long limit,
                    std::size_t prefixBytes, std::vector<DnsRow>& out);

// How many first-choice name servers the school's reports name; -1 when it cannot be read.
long long countSchoolDNS(sqlite3* db, const std::string& school);

// Newest first; only the fields a school's table shows (time, name servers, outbound interface,
// answers and the diagnosis) are read, the others are left empty.
bool querySchoolReports(sqlite3* db, const std::string& school, long long offset, long long limit,
                        std::size_t prefixBytes, std::vector<ReportRow>& out);

std::optional<ReportRow> queryReport(sqlite3* db, long long id, std::size_t prefixBytes);

// The request body of report id exactly as it arrived.
std::optional<std::string> queryRawBody(sqlite3* db, long long id);

}  // namespace collector
