// The summary tables the staff pages read, so that no page counts the reports: per local day,
// school group and exit carrier (with the day's first and last report ids, which bound a day
// range's reports without an index on their time); per local day, school, first-choice name
// server and carrier; per school and name server all time; each school's exit addresses. A
// batch's reports are added up in memory and written once per batch, each table touched in a
// page or two; a recount builds them all again from the reports (after an upgrade, or when the
// prefix table, the alias file or the time zone changed).
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "flag_rule.h"
#include "school_totals.h"
#include "sql_connection.h"
#include "sqlite_handles.h"

namespace collector {

// Creates the summary tables and the lookup tables they name (schema version 3; the groups'
// rows, school_totals.h, came with version 4).
bool createSummaryTables(sqlite3* db);

struct Tally {
    std::array<long long, 4> verdicts{};  // ok, mismatch, failed, unknown
    std::string lastAt;
    long long firstId = 0, lastId = 0;
};

// What one batch adds, keyed by the lookup tables' ids.
struct BatchTotals {
    std::map<std::tuple<std::string, long long, std::string>, Tally> days;  // day, group, carrier
    std::map<std::tuple<std::string, long long, long long, std::string>, Tally>
        resolverDays;                                            // day, group, resolver, carrier
    std::map<std::pair<long long, long long>, Tally> resolvers;  // group, resolver
    std::set<std::pair<long long, long long>> exits;             // group, exit
    // Per group: its reports' counts, newest id and time; its new names (counted as they are
    // added) and new exits (counted as applyTotals finds them new).
    std::map<long long, GroupTally> groups;
    long long newGroups = 0;  // school groups this batch added
    long long slot = 0;       // the writer's row of day_totals (school_totals.h)
};

struct CountedReport {
    long long id = 0, groupId = 0, resolverId = 0, exitId = 0;
    int verdict = 3;
    const std::string* receivedAt = nullptr;
    const std::string* day = nullptr;
    const std::string* carrier = nullptr;
};

void addToTotals(BatchTotals& totals, const CountedReport& report);

// The statements that add a batch's totals to what the rows hold, under the row's lock, so
// that writers in parallel add up rather than overwrite; made once per store from its
// connection's dialect (only the larger and smaller of two values are spelled apart).
struct SummaryStatements {
    std::string days, resolverDays, resolvers, exits;
};
SummaryStatements summaryStatements(const SqlDialect& dialect);
// Inside the caller's transaction; each table's rows in the totals' (sorted) order, the groups'
// rows last, their flag windows (rule's, ending today) computed anew. Counts may be negative
// (reports taken away); newest ids and times are only ever raised.
bool applyTotals(SqlConnection& db, const SummaryStatements& sql, BatchTotals& totals,
                 const FlagRule& rule, const std::string& today);
// The two halves of applyTotals: the batch's new exits (each group's count of exits goes up by
// the rows that were new), and then every count. Where the counts are folded in later
// (summary_deltas.h), the exits still go in with the batch, which must know which are new.
bool applyExits(SqlConnection& db, const SummaryStatements& sql, BatchTotals& totals);
// judge: false leaves the groups' windows as they are (for a later judgeWindowsAnew).
bool applyCounts(SqlConnection& db, const SummaryStatements& sql, const BatchTotals& totals,
                 const FlagRule& rule, const std::string& today, bool judge = true);

// Builds every summary again from the reports and school_names; inside the caller's
// transaction. Days are local days of the process's time zone.
bool recountSummaries(sqlite3* db, std::string& error);

}  // namespace collector
