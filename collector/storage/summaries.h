// The summary tables the staff pages read, so that no page counts the reports: per local day,
// school group and exit carrier; per school all time; per school, first-choice name server,
// local day and carrier; per school and name server all time; each school's exit addresses;
// each name as sent. A batch's reports are added up in memory and written once per batch; a
// recount builds them all again from the reports (after an upgrade, or when the prefix table,
// the alias file or the time zone changed).
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "sqlite_handles.h"

namespace collector {

// Creates the summary tables and the lookup tables they name (schema version 3).
bool createSummaryTables(sqlite3* db);

struct Tally {
    std::array<long long, 4> verdicts{};  // ok, mismatch, failed, unknown
    std::string lastAt;
    long long newestId = 0;
};

// What one batch adds, keyed by the lookup tables' ids.
struct BatchTotals {
    std::map<std::tuple<std::string, long long, std::string>, Tally> days;  // day, group, carrier
    std::map<long long, Tally> schools;                                     // group
    std::map<std::tuple<long long, long long, std::string, std::string>, Tally>
        resolverDays;                                            // group, resolver, day, carrier
    std::map<std::pair<long long, long long>, Tally> resolvers;  // group, resolver
    std::set<std::pair<long long, long long>> exits;             // group, exit
    std::map<long long, Tally> names;                            // name
};

struct CountedReport {
    long long id = 0, nameId = 0, groupId = 0, resolverId = 0, exitId = 0;
    int verdict = 3;
    const std::string* receivedAt = nullptr;
    const std::string* day = nullptr;
    const std::string* carrier = nullptr;
};

void addToTotals(BatchTotals& totals, const CountedReport& report);

// The statements that add a batch's totals; prepared once per connection.
struct SummaryWriter {
    Statement days, schools, resolverDays, resolvers, exits, names;
};
bool prepareSummaryWriter(sqlite3* db, SummaryWriter& out);
// Inside the caller's transaction.
bool applyTotals(const SummaryWriter& writer, const BatchTotals& totals);

// Builds every summary again from the reports and school_names; inside the caller's
// transaction. Days are local days of the process's time zone.
bool recountSummaries(sqlite3* db, std::string& error);

}  // namespace collector
