// The reads behind the staff pages, the export and the API: plain rows from the summary tables
// and the reports. Sort keys and filters are chosen from fixed lists or bound as values, never
// copied into SQL. A filter's scope (filter_query.h) holds every read that takes the filter to
// the scope's schools; the reads that name one school or report alone are for a caller that
// checked it is in the scope (scoped_pages.h). Days are local days (ops/local_time.h); counts come
// from the summaries, so no page scans the reports.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "failure_cause.h"
#include "filter_query.h"
#include "flag_rule.h"
#include "report_check.h"
#include "sql_connection.h"
#include "svg_chart.h"

namespace collector {

// What a query reads of each text field written by a report's sender: the whole value
// (kWholeFields, for the CSV downloads) or its first prefixBytes bytes (displayPrefixBytes), so
// that a page never holds a long value whole.
inline constexpr std::size_t kWholeFields = 0;

// ok, mismatch, failed, unknown.
using VerdictCounts = std::array<long long, 4>;
long long totalOf(const VerdictCounts& counts);

// One first-choice name server of a school: counts in the flag window (the last
// FlagRule::windowDays local days, today included) beside those of the filter's days.
struct ResolverRow {
    std::string server;
    long long reports = 0;  // under the filter
    VerdictCounts verdicts{};
    long long windowReports = 0;
    VerdictCounts windowVerdicts{};
    ResolverState state = ResolverState::Fine;      // judgeResolver over the window
    FailureCause windowCause = FailureCause::None;  // the window's most frequent failure cause
    std::string lastAt;
};

// Where a list of schools goes on from: the last row's sort value (a number, or a text for the
// name and time sorts) and group id. Ties of the sort are in group id order (in the sort's
// direction).
struct SchoolCursor {
    bool set = false;
    std::string value;
    long long id = 0;
};

struct SchoolRow {
    std::string key;     // the group's key (schoolKey form); how pages name the school
    std::string school;  // the display name
    bool cut = false;    // key and name cut (lists give 1 KiB of each): link through a report
    long long newestReport = 0;  // the group's newest report (0 when none), for links
    long long reports = 0;       // under the filter (no days: all time)
    std::string lastAt;
    VerdictCounts verdicts{};
    long long exits = 0;  // distinct exit addresses, all time
    long long windowReports = 0;
    VerdictCounts windowVerdicts{};
    ResolverState state = ResolverState::Fine;  // the worst of its resolvers in the window
    long long flaggedResolvers = 0;
    long long names = 0;   // name variants merged into the group
    std::string sortName;  // the display name's collation key (school_collation.h)
    SchoolCursor place;    // where a list read it (lists only): a cursor on either side of it
};

enum class SchoolSortKey { Triage, School, Reports, Last, Ok, Mismatch, Failed, Unknown, Exits };
// The overview's columns, as the query's "sort" names them, in SchoolSortKey order.
inline constexpr std::array<const char*, 9> kSchoolSortKeys = {
    "triage", "school", "reports", "last", "ok", "mismatch", "failed", "unknown", "exits"};

// Triage: schools with a resolver to fix first (a wrong carrier, no answer, a failing
// server), then those whose students set a public resolver, then watched, then most mismatches
// and failures in the window (descending is its only direction). The shares (ok .. unknown) sort by
// their ratio; ties by key.
struct SchoolSort {
    SchoolSortKey key = SchoolSortKey::Triage;
    bool descending = true;
};
// The sort a query names ("" or unknown: triage).
SchoolSort schoolSortOf(const std::string& name, const std::string& direction);

struct SchoolPage {
    std::vector<SchoolRow> rows;
    long long total = 0;  // schools with reports under the filter (-1: not counted)
    SchoolCursor next;    // after the last row, or where a filtered scan stopped
    // A filtered list read its scan's kSchoolScanRows schools before the page was full: next
    // goes on from the last school it read (the rows found so far are in rows).
    bool scanStopped = false;
    bool searchCut = false;  // the search's schools were cut (SearchMatch)
};

// A filtered list (a search, days, a verdict or a carrier) walks the schools in the sort's
// order of their all-time values and keeps those with a report under the filter, reading at
// most this many schools per request; its counts are the filter's, read for its page's schools
// alone. So a page costs the same however many schools there are, and is never counted whole
// (total -1).
inline constexpr long long kSchoolScanRows = 4000;

// Schools under the filter (a school with none is left out when a filter is set), sorted,
// rows [offset, offset + limit) of the order the summary rows' indexes hold (a filtered list:
// of the schools its scan reads). The work is that of the page (an index walked, rows joined by
// key), and of at most scanRows schools under a filter.
bool querySchools(SqlConnection& db, const ReportFilter& filter, const FlagRule& rule,
                  SchoolSort sort, long long offset, long long limit, SchoolPage& out,
                  long long scanRows = kSchoolScanRows);
// The next limit schools after the cursor (none set: from the start); total only when
// withTotal and the list is not filtered.
bool querySchoolsAfter(SqlConnection& db, const ReportFilter& filter, SchoolSort sort,
                       const SchoolCursor& after, long long limit, bool withTotal, SchoolPage& out,
                       long long scanRows = kSchoolScanRows);
// Whether a list under the filter is a filtered one (above).
bool filteredList(const ReportFilter& filter);

// The schools a search names: those whose key holds the search's normal form, at most
// kMaxSearchSchools of them, in id order. A text of three characters or more is looked up in
// an index of the keys' trigrams where the engine has one; a shorter one (two Chinese
// characters are a common search), or any on an engine without it, is looked for in the first
// kSearchScanRows keys alone. cut: there may be more than the groups found (more matched, or
// keys were left unread). Every list, count and chart under a search reads these groups.
inline constexpr long long kMaxSearchSchools = 1000;
inline constexpr long long kSearchScanRows = 20000;
struct SearchMatch {
    std::vector<long long> groups;
    bool cut = false;
    bool scanned = false;  // read from the keys, not from the index
};
bool searchGroups(SqlConnection& db, const ReportFilter& filter, SearchMatch& out);
// The reports counted under the bucket of new names past their client's cap (name_budget.h),
// which the lists leave out.
struct OverCapRow {
    long long reports = 0;
    std::string lastAt;
};
bool queryOverCap(SqlConnection& db, OverCapRow& out);

// The group of a school's key or a name it merged; 0 when none (or unreadable).
long long queryGroupId(SqlConnection& db, const std::string& keyOrName);

// Whether the sort orders by a text (the cursor's value is then bound as text).
bool textSort(SchoolSort sort);

// One school by its key (or any name variant it merged, as sent): counts under the filter and
// in the window; resolvers left empty (querySchoolDNS). None for a school outside the scope.
std::optional<SchoolRow> querySchool(SqlConnection& db, const std::string& keyOrName,
                                     const ReportFilter& filter, const FlagRule& rule);

// The school's resolvers: in the triage order of their states, then most window mismatches and
// failures, then most mismatches under the filter. limit < 0: all.
bool querySchoolDNS(SqlConnection& db, const std::string& key, const ReportFilter& filter,
                    const FlagRule& rule, long long limit, std::size_t prefixBytes,
                    std::vector<ResolverRow>& out);

// The group of key alone, as a scope of one (none when there is no such group): a walk of its
// reports then finds them through its names, not among every school whose key holds key.
GroupScope schoolAlone(SqlConnection& db, const std::string& key);

// A name as sent that the school's group merged, with its reports.
struct SchoolNameRow {
    std::string name;
    long long reports = 0;
    std::string lastAt;
};
// Most reports first.
bool querySchoolNames(SqlConnection& db, const std::string& key, std::vector<SchoolNameRow>& out);

// The key of the school that sent report id.
std::optional<std::string> querySchoolOfReport(SqlConnection& db, long long id);

// One name server address across all schools.
struct ResolverSchoolRow {
    std::string key, school;
    long long reports = 0;
    VerdictCounts verdicts{};
    long long windowReports = 0;
    VerdictCounts windowVerdicts{};
    ResolverState state = ResolverState::Fine;
    FailureCause windowCause = FailureCause::None;
    std::string lastAt;
};
// Where a page read by id starts: after (or before) the id in the page's order; 0 the first.
struct IdPlace {
    long long id = 0;
    bool before = false;
};
struct ResolverPage {
    std::string address;
    long long schoolCount = 0;  // all its schools under the filter, not the page's
    long long reports = 0;
    VerdictCounts verdicts{};
    long long windowReports = 0;
    VerdictCounts windowVerdicts{};
    WindowCounts window;  // every school's window together, with the failures' causes
    // One page, by group id: the order the schools first reported in, which the index by
    // resolver and group serves however many schools share the resolver.
    std::vector<ResolverSchoolRow> schools;
    long long next = 0, previous = 0;  // the cursors of the pages on either side; 0: none
    bool first = false;  // a cursor led nowhere (too few rows before it, none after): page 1
};
// The schools whose reports named address first (the filter's search and scope narrow the
// schools, and the counts are theirs alone): their count and sums from aggregates, and a page
// of at most limit of them from at on.
bool queryResolver(SqlConnection& db, const std::string& address, const ReportFilter& filter,
                   const FlagRule& rule, const IdPlace& at, long long limit,
                   ResolverPage& out);

struct ReportRow {
    long long id = 0;
    std::string receivedAt;  // as stored: UTC, ISO 8601
    std::string peer;
    CheckedReport report;  // the agent's fields, by ReportField
    std::string rawBody;   // the body as sent; empty unless asked for
    std::string verdict, exitIP, exitCarrier, firstDNS, answers;
    std::string cause;      // a failed report's cause (causeCode), else ""
    std::string schoolKey;  // the group it counts in
};

// Reports under the filter in the school of key ("" = every school), newest first, rows
// [offset, offset + limit). Fields cut to prefixBytes (kWholeFields: whole); the raw body is
// left empty unless withRawBody.
bool queryReports(SqlConnection& db, const ReportFilter& filter, const std::string& key,
                  long long offset, long long limit, std::size_t prefixBytes, bool withRawBody,
                  std::vector<ReportRow>& out);
// The same, limit of them older than at.id, or newer than it when at.before (still newest
// first), through the index by id however far on; more: whether rows lie past them that way.
bool queryReportsAt(SqlConnection& db, const ReportFilter& filter, const std::string& key,
                    const IdPlace& at, long long limit, std::size_t prefixBytes,
                    std::vector<ReportRow>& out, bool& more);

// How many reports queryReports would list in all (from the summaries); -1 on error.
long long countReports(SqlConnection& db, const ReportFilter& filter, const std::string& key);

// Streams reports under the filter in id order after afterId (limit < 0: no limit), calling
// row() for each, one at a time (constant memory whatever the number). Stops when row()
// returns false. Every field whole, decoded from the stored form; the raw body as sent.
bool forEachReport(SqlConnection& db, const ReportFilter& filter, long long afterId,
                   long long limit, const std::function<bool(const ReportRow&)>& row);

std::optional<ReportRow> queryReport(SqlConnection& db, long long id, std::size_t prefixBytes);

// The request body of report id exactly as it arrived.
std::optional<std::string> queryRawBody(SqlConnection& db, long long id);

// Reports per local day and verdict under the filter (its search, verdict and carrier; its
// days bound the range, firstDay..lastDay given here win); days without reports are missing.
bool queryDays(SqlConnection& db, const ReportFilter& filter, const std::string& firstDay,
               const std::string& lastDay, std::vector<DayCounts>& out);
// All reports from firstDay on.
bool queryDays(SqlConnection& db, const std::string& firstDay, std::vector<DayCounts>& out);

// How many resolvers of how many schools (each pair once) the rule flags now; for the metrics.
bool queryFlaggedResolvers(SqlConnection& db, const FlagRule& rule, long long& flagged);

// The (school, resolver) pairs in a state other than fine, in the triage order (then most bad
// reports in the window), the first `limit` of them: the pairs of the `limit` worst schools by
// the triage index, so that the read is bounded by limit whatever the number of schools.
// `total` counts the pairs not fine (past those schools: their flagged pairs, or one each),
// `flagged` those marked for fixing (as queryFlaggedResolvers). For the metrics: the school's display name and the
// resolver as written, each a label of at most `labelBytes` (metric_labels.h), no two rows
// with the same two labels.
struct ResolverStateRow {
    std::string school, resolver;
    ResolverState state = ResolverState::Fine;
};
bool queryResolverStates(SqlConnection& db, const FlagRule& rule, std::size_t limit,
                         std::size_t labelBytes, std::vector<ResolverStateRow>& out,
                         long long& total, long long& flagged);

// What a search's text names beside school names: a report by its number ("123" or "#123"),
// a first-choice name server or an exit address (as sent, or in its standard form). Each is set
// only when the store has it.
struct SearchHits {
    long long report = 0;
    std::string resolver;     // the address as stored
    std::string exitAddress;  // as stored
    // The schools whose reports left through exitAddress (key, school, cut), by name, at most
    // kMaxExitSchools.
    std::vector<SchoolRow> exitSchools;
};
inline constexpr long long kMaxExitSchools = 50;
// Within scope: a report, resolver or exit of no school of it is not found.
bool querySearchHits(SqlConnection& db, const std::string& text, const GroupScope& scope,
                     SearchHits& out);

// Reports per local day and verdict from firstDay on, of one first-choice name server across
// every school (resolver: its address) or of one school (school: its key); days without
// reports are missing.
bool queryResolverDays(SqlConnection& db, const std::string& resolver, const std::string& firstDay,
                       const GroupScope& scope, std::vector<DayCounts>& out);
bool querySchoolDays(SqlConnection& db, const std::string& school, const std::string& firstDay,
                     std::vector<DayCounts>& out);

// The exit carriers that occur (for a filter's choices), most reports first; for a limited
// scope, those of its schools' reports of the last kScopeCarrierDays local days.
inline constexpr int kScopeCarrierDays = 90;
bool queryCarriers(SqlConnection& db, const GroupScope& scope, std::vector<std::string>& out);

// Pages of perPage rows for total rows (at least 1), and the page a request for `page` shows:
// past the end, the last one; below 1, the first.
long long pageCount(long long total, long long perPage);
long long clampPage(long long page, long long total, long long perPage);

}  // namespace collector
