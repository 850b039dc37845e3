/*
 * Counts the school and name-server pairs that judgeResolver flags, from one grouped query over
 * the rule's window of local days.
 */
#include "flagged_resolvers.h"

#include <string>

#include "local_time.h"
#include "sqlite_handles.h"

namespace collector {

bool countFlaggedResolvers(sqlite3* db, const FlagRule& rule, long long& flagged) {
    std::string from;
    std::string to;
    // Today is one of the window's days: with windowDays 7 the first day is today minus 6.
    if (db == nullptr ||
        !utcRangeOfLocalDays(addDays(todayLocal(), 1 - rule.windowDays), "", from, to))
        return false;
    // Report ids grow with their time, so the window is the ids from its first report on.
    const char* const sql =
        "SELECT sum(verdict = 'ok'), sum(verdict = 'mismatch') FROM diagnoses"
        " WHERE report_id >= (SELECT coalesce(min(id), 1 << 62) FROM reports"
        "                     WHERE received_at >= ?1)"
        " GROUP BY school, first_dns HAVING sum(verdict = 'mismatch') > 0";
    // If no report is in the window, coalesce yields 1 << 62, above the ids in use, so no row
    // matches and the count is zero.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    Statement rows(raw);
    sqlite3_bind_text(raw, 1, from.c_str(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    long long count = 0;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (judgeResolver(rule, sqlite3_column_int64(raw, 0), sqlite3_column_int64(raw, 1)) ==
            ResolverState::Flagged)
            ++count;
    }
    // A step that fails midway leaves flagged unchanged rather than half counted.
    if (rc != SQLITE_DONE) return false;
    flagged = count;
    return true;
}

}  // namespace collector
