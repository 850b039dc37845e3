// One row per school group that the school lists page through: its all-time counts, its newest
// report, how many names and exit addresses it has, and its flag window (the window's counts,
// how many of its resolvers the flag rule flags or watches). Kept as reports arrive, so that a
// list reads a page of rows in the order of an index whatever the number of schools. Each sort
// of the lists is one column with an index on (column, group_id), which a keyset cursor
// continues from.
//
// The window moves with the local day: the writer that first sees a new day (or another flag
// rule) computes the window again for the groups whose reports left it (advanceFlagWindow).
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "flag_rule.h"
#include "sql_connection.h"

namespace collector {

// The triage column: the worst resolver state's rank turned over (marked for fixing highest,
// fine 0) times kTriageRank, plus the window's mismatches and failures (capped at kTriageCap)
// times kTriageWindow, plus all-time mismatches (capped): one integer whose descending order is
// the triage order.
inline constexpr long long kTriageRank = 1LL << 52;
inline constexpr long long kTriageWindow = 1LL << 26;
inline constexpr long long kTriageCap = kTriageWindow - 1;
// The shares (ok .. unknown) as parts per million of the group's reports, for their sorts.
inline constexpr long long kShareScale = 1000000;
// The name sort's column: the display name's collation key (school_collation.h) in hex, its
// first bytes (then the group id).
inline constexpr std::size_t kDisplayOrderBytes = 128;
std::string displayOrder(std::string_view display);
// Every row's display_order made from its group's name (after a recount; in the caller's
// transaction, a chunk of groups at a time).
bool orderDisplays(SqlConnection& db);

// The table and its indexes, in the engine's dialect (generated columns for the sorts).
std::string schoolTotalsSchema(const SqlDialect& dialect);
// Builds every row again from the other summaries (inside the caller's transaction); the
// window is computed anew by the next advanceFlagWindow.
extern const char* const kRecountSchoolTotals;

// What one batch adds to a group.
struct GroupTally {
    std::string display;  // its name as the batch has it (a new row's display_order)
    std::array<long long, 4> verdicts{};
    std::string lastAt;
    long long newestId = 0;
    long long names = 0, exits = 0;  // rows new in school_names and school_exits
};

// Adds the batch's tallies (inside the caller's transaction, groups in id order), each row
// written once with its window judged anew from resolver_days and the failed reports (after
// the batch's name server rows went in). One writer at a time per database: SQLite's, or on
// PostgreSQL the folder (summary_deltas.h). today: the local day the batch's window ends on.
// newGroups: the groups the batch added (school_count goes up by them).
// judge: false adds the tallies alone, the windows left for judgeWindowsAnew.
bool applyGroupTotals(SqlConnection& db, const std::map<long long, GroupTally>& groups,
                      long long newGroups, const FlagRule& rule, const std::string& today,
                      bool judge = true);

// The windows of groups whose tallies went in unjudged, judged now (inside the caller's
// transaction, groups sorted).
bool judgeWindowsAnew(SqlConnection& db, const FlagRule& rule, const std::string& today,
                      std::span<const long long> groups);
// While some rows' windows wait to be judged, the stored window is forgotten, so that a start
// after a crash judges every window again; once they are judged it is stored again (known:
// advanceFlagWindow's). Inside the caller's transaction.
bool forgetStoredWindow(SqlConnection& db);
bool storeWindow(SqlConnection& db, const std::string& known);

// Adds a batch's counts per local day and exit carrier to day_totals (the overview's chart and
// the carriers a filter offers), inside the caller's transaction, in the writer's slot: every
// report of a day adds to its few rows, which one row for all writers would make them take
// turns on (the reads add the slots up).
inline constexpr long long kDayTotalSlots = 16;
bool applyDayTotals(
    SqlConnection& db,
    const std::map<std::pair<std::string, std::string>, std::array<long long, 4>>& days,
    long long slot);

struct BatchTotals;
// Retention's side: the groups' rows and the day totals lose the reports of gone (inside the
// caller's transaction, after the other summaries lost them and the reports are deleted).
bool takeOffGroupTotals(SqlConnection& db, const BatchTotals& gone);

// Moves the flag window to the one ending today when the stored one ends earlier or was made
// with another rule (its own transaction; known caches what is stored, so that most calls cost
// nothing). Only the groups with reports in the days that left the window are computed anew;
// everything after a recount or a new rule.
bool advanceFlagWindow(SqlConnection& db, const FlagRule& rule, const std::string& today,
                       std::string& known);

}  // namespace collector
