/*
 * Keeps running sums of the reports by day, school group, name server and carrier. addToTotals
 * gathers reports into a BatchTotals in memory; applyTotals writes that through the upserts of
 * summaryStatements, exits first because the number of new ones goes into the group rows.
 * recountSummaries instead empties the SQLite tables and refills them from the stored reports in
 * SQL. Both paths depend on the verdict order 0 to 3 and on the tables' column order, since the
 * inserts name no columns. No transaction is begun here, so after a false return the caller has to
 * roll back what was already written.
 */
#include "summaries.h"

#include <algorithm>

#include "local_time.h"

namespace collector {

namespace {

// Lookup tables give every school name, group, name server and exit address a small number,
// which is what each report row and summary row holds. Texts that may be long (names, keys,
// name servers as written) are indexed by their hash (textHash), not by themselves.
const char* const kTables =
    "CREATE TABLE IF NOT EXISTS school_groups (id INTEGER PRIMARY KEY, hash INTEGER NOT NULL,"
    " key TEXT NOT NULL, display TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS school_groups_hash ON school_groups (hash);"
    "CREATE TABLE IF NOT EXISTS school_names (id INTEGER PRIMARY KEY, hash INTEGER NOT NULL,"
    " name TEXT NOT NULL, group_id INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS school_names_hash ON school_names (hash);"
    "CREATE INDEX IF NOT EXISTS school_names_group ON school_names (group_id);"
    "CREATE TABLE IF NOT EXISTS resolvers (id INTEGER PRIMARY KEY, hash INTEGER NOT NULL,"
    " address TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS resolvers_hash ON resolvers (hash);"
    "CREATE TABLE IF NOT EXISTS exits (id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS day_counts (day TEXT NOT NULL, group_id INTEGER NOT NULL,"
    " carrier TEXT NOT NULL, ok INTEGER NOT NULL, mismatch INTEGER NOT NULL,"
    " failed INTEGER NOT NULL, unknown INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " first_id INTEGER NOT NULL, last_id INTEGER NOT NULL,"
    " PRIMARY KEY (day, group_id, carrier)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS school_exits (group_id INTEGER NOT NULL,"
    " exit_id INTEGER NOT NULL, PRIMARY KEY (group_id, exit_id)) WITHOUT ROWID;"
    // Day first: a batch's rows are all today's, side by side in a page or two.
    "CREATE TABLE IF NOT EXISTS resolver_days (day TEXT NOT NULL, group_id INTEGER NOT NULL,"
    " resolver_id INTEGER NOT NULL, carrier TEXT NOT NULL,"
    " ok INTEGER NOT NULL, mismatch INTEGER NOT NULL, failed INTEGER NOT NULL,"
    " unknown INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " PRIMARY KEY (day, group_id, resolver_id, carrier)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS resolver_totals (group_id INTEGER NOT NULL,"
    " resolver_id INTEGER NOT NULL, ok INTEGER NOT NULL, mismatch INTEGER NOT NULL,"
    " failed INTEGER NOT NULL, unknown INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " PRIMARY KEY (group_id, resolver_id)) WITHOUT ROWID;";

// The verdict indexes the array unchecked, so it must be 0 to 3, and receivedAt must not be null.
// Times are compared as text, which gives the later one only while they all share one format that
// sorts by time.
void add(Tally& t, const CountedReport& r) {
    ++t.verdicts[static_cast<std::size_t>(r.verdict)];
    if (*r.receivedAt > t.lastAt) t.lastAt = *r.receivedAt;
    // 0 stands for no report yet, hence the extra test: without it the first id would stay 0. Ids
    // 7, 5, 9 in turn leave firstId 5 and lastId 9.
    if (t.firstId == 0 || r.id < t.firstId) t.firstId = r.id;
    if (r.id > t.lastId) t.lastId = r.id;
}

// Local days of the stored UTC times, for the recount.
void localDayFunction(sqlite3_context* context, int, sqlite3_value** values) {
    // A NULL time has a null text pointer, which must not reach localDay; the day is then NULL
    // too.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    if (text == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    const std::string day = localDay(text);
    // SQLITE_TRANSIENT makes SQLite copy the text, as day is destroyed when this function returns.
    sqlite3_result_text64(context, day.data(), day.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// In SQLite a comparison yields 0 or 1, so each sum counts the rows with that verdict. The order
// must stay that of the columns ok, mismatch, failed, unknown, last_at.
#define NC_SUMS                                                                \
    " sum(verdict = 0), sum(verdict = 1), sum(verdict = 2), sum(verdict = 3)," \
    " max(received_at)"

// Every summary from the reports in one pass each over a narrow copy of the columns they
// need, faster than adding the reports up one batch at a time.
const char* const kRecount =
    "DELETE FROM day_counts; DELETE FROM school_exits;"
    "DELETE FROM resolver_days; DELETE FROM resolver_totals;"
    "DROP TABLE IF EXISTS temp.recount;"
    "CREATE TEMP TABLE recount AS SELECT f.id, r.received_at, netcheck_local_day(r.received_at)"
    " AS day, n.group_id, f.verdict, f.exit_carrier AS carrier, f.resolver_id, f.exit_id"
    " FROM report_facts f JOIN reports r ON r.id = f.id"
    " JOIN school_names n ON n.id = f.name_id;"
    "INSERT INTO day_counts SELECT day, group_id, carrier," NC_SUMS
    ", min(id), max(id) FROM recount GROUP BY 1, 2, 3;"
    "INSERT INTO school_exits SELECT DISTINCT group_id, exit_id FROM recount WHERE exit_id <> 0;"
    "INSERT INTO resolver_days SELECT day, group_id, resolver_id, carrier," NC_SUMS
    " FROM recount GROUP BY 1, 2, 3, 4;"
    "INSERT INTO resolver_totals SELECT group_id, resolver_id," NC_SUMS
    " FROM recount GROUP BY 1, 2;"
    "DROP TABLE temp.recount;";

#undef NC_SUMS

}  // namespace

// Can be repeated: what already exists is left as it is. Execution stops at the first statement
// that fails, with the earlier ones done.
bool createSummaryTables(sqlite3* db) {
    return sqlite3_exec(db, kTables, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Adds one report under each key it belongs to; a key seen for the first time starts from a zeroed
// tally. The report's three pointers are read unchecked and need to live only for this call, as
// the keys and times are copied.
void addToTotals(BatchTotals& totals, const CountedReport& r) {
    add(totals.days[{*r.day, r.groupId, *r.carrier}], r);
    add(totals.resolverDays[{*r.day, r.groupId, r.resolverId, *r.carrier}], r);
    add(totals.resolvers[{r.groupId, r.resolverId}], r);
    // Exit id 0 means no exit is known. The set keeps a pair once however many reports share it.
    if (r.exitId != 0) totals.exits.insert({r.groupId, r.exitId});
    // Only the counts, time and newest id are kept up here; the group's names and exits are
    // counted elsewhere.
    GroupTally& g = totals.groups[r.groupId];
    ++g.verdicts[static_cast<std::size_t>(r.verdict)];
    if (*r.receivedAt > g.lastAt) g.lastAt = *r.receivedAt;
    g.newestId = std::max(g.newestId, r.id);
}

SummaryStatements summaryStatements(const SqlDialect& d) {
    const std::string greatest = d.greatest, least = d.least;
    // The SET list shared by the three upserts. Qualified with the table's name, a column is the
    // stored value; with excluded, the value that was to be inserted: a row with ok 5 meeting a
    // batch with ok 2 ends at 7.
    const auto counts = [&](const std::string& t) {
        return " ok = " + t + ".ok + excluded.ok, mismatch = " + t +
               ".mismatch + excluded.mismatch, failed = " + t +
               ".failed + excluded.failed, unknown = " + t +
               ".unknown + excluded.unknown, last_at = " + greatest + "(" + t +
               ".last_at, excluded.last_at)";
    };
    SummaryStatements s;
    // The parameters follow the column order of day_counts: three key columns, four counts,
    // last_at, then the two ids. The conflict target must match the primary key.
    s.days =
        "INSERT INTO day_counts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
        " ON CONFLICT (day, group_id, carrier) DO UPDATE SET" +
        counts("day_counts") + ", first_id = " + least +
        "(day_counts.first_id, excluded.first_id), last_id = " + greatest +
        "(day_counts.last_id, excluded.last_id)";
    s.resolverDays =
        "INSERT INTO resolver_days VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
        " ON CONFLICT (day, group_id, resolver_id, carrier) DO UPDATE SET" +
        counts("resolver_days");
    s.resolvers =
        "INSERT INTO resolver_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
        " ON CONFLICT (group_id, resolver_id) DO UPDATE SET" +
        counts("resolver_totals");
    // The rows it adds come back, so that each group's count of exits goes up by those alone.
    s.exits = "INSERT INTO school_exits VALUES (?1, ?2) ON CONFLICT DO NOTHING RETURNING group_id";
    return s;
}

namespace {

// Appends a tally's values in column order, after the key the caller has pushed: five values, or
// seven with ids, which only day_counts has. With their keys the rows come to 3 + 7 = 10, 4 + 5 =
// 9 and 2 + 5 = 7 parameters, the widths applyCounts passes to runEach.
void addTally(std::vector<SqlParam>& row, const Tally& t, bool ids) {
    for (const long long v : t.verdicts) row.push_back(sqlInt(v));
    row.push_back(sqlText(t.lastAt));
    if (ids) {
        row.push_back(sqlInt(t.firstId));
        row.push_back(sqlInt(t.lastId));
    }
}

}  // namespace

// Changes totals as well as the database, so it has to run before the group rows are written or
// appended as deltas, and once per batch.
bool applyExits(SqlConnection& db, const SummaryStatements& sql, BatchTotals& totals) {
    std::vector<SqlParam> runs;
    runs.reserve(2 * totals.exits.size());
    for (const auto& [group, exit] : totals.exits)
        runs.insert(runs.end(), {sqlInt(group), sqlInt(exit)});
    std::vector<SqlRows> added;
    if (!db.runEach(sql.exits, runs, 2, &added)) return false;
    // A pair already stored conflicts and returns no row, so it adds nothing to its group's count.
    for (const SqlRows& row : added)
        if (!row.rows.empty()) ++totals.groups[sqlRowInt(row, 0, 0)].exits;
    return true;
}

bool applyCounts(SqlConnection& db, const SummaryStatements& sql, const BatchTotals& totals,
                 const FlagRule& rule, const std::string& today, bool judge) {
    // Each table's runs in one flat list (PostgreSQL sends them in one pipeline).
    std::vector<SqlParam> runs;
    // One vector serves all three tables, as clear keeps its capacity, so it is sized for the
    // largest: 3 day rows, 5 resolver days and 4 resolvers need max(30, 45, 28) = 45.
    runs.reserve(std::max({10 * totals.days.size(), 9 * totals.resolverDays.size(),
                           7 * totals.resolvers.size()}));
    // A map is walked in key order, so parallel writers lock this table's rows in the same
    // sequence and do not end up waiting on each other here.
    for (const auto& [key, t] : totals.days) {
        runs.insert(runs.end(), {sqlText(std::get<0>(key)), sqlInt(std::get<1>(key)),
                                 sqlText(std::get<2>(key))});
        addTally(runs, t, true);
    }
    if (!db.runEach(sql.days, runs, 10, nullptr)) return false;
    runs.clear();
    for (const auto& [key, t] : totals.resolverDays) {
        runs.insert(runs.end(), {sqlText(std::get<0>(key)), sqlInt(std::get<1>(key)),
                                 sqlInt(std::get<2>(key)), sqlText(std::get<3>(key))});
        addTally(runs, t, false);
    }
    if (!db.runEach(sql.resolverDays, runs, 9, nullptr)) return false;
    runs.clear();
    for (const auto& [key, t] : totals.resolvers) {
        runs.insert(runs.end(), {sqlInt(key.first), sqlInt(key.second)});
        addTally(runs, t, false);
    }
    if (!db.runEach(sql.resolvers, runs, 7, nullptr)) return false;
    // The day rows summed over the groups, by day and carrier: groups 4 and 9 with 2 and 3 ok
    // reports on the same day and carrier give one entry with ok 5.
    std::map<std::pair<std::string, std::string>, std::array<long long, 4>> days;
    for (const auto& [key, t] : totals.days) {
        auto& day = days[{std::get<0>(key), std::get<2>(key)}];
        for (std::size_t v = 0; v < 4; ++v) day[v] += t.verdicts[v];
    }
    // The group rows are written only once the day totals have succeeded.
    return applyDayTotals(db, days, totals.slot) &&
           applyGroupTotals(db, totals.groups, totals.newGroups, rule, today, judge);
}

bool applyTotals(SqlConnection& db, const SummaryStatements& sql, BatchTotals& totals,
                 const FlagRule& rule, const std::string& today) {
    // The order matters: applyExits raises the exit counts in totals.groups that applyCounts then
    // hands on.
    return applyExits(db, sql, totals) && applyCounts(db, sql, totals, rule, today);
}

bool recountSummaries(sqlite3* db, std::string& error) {
    // The function is registered first because kRecount calls it by name to turn each received_at
    // into a local day.
    if (sqlite3_create_function(db, "netcheck_local_day", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, localDayFunction, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kRecount, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kRecountSchoolTotals, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The chain stops at the first step that fails, so the connection's message is still that
        // step's.
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace collector
