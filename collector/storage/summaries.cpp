#include "summaries.h"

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
    " name TEXT NOT NULL, group_id INTEGER NOT NULL,"
    " reports INTEGER NOT NULL DEFAULT 0, last_at TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS school_names_hash ON school_names (hash);"
    "CREATE INDEX IF NOT EXISTS school_names_group ON school_names (group_id);"
    "CREATE TABLE IF NOT EXISTS resolvers (id INTEGER PRIMARY KEY, hash INTEGER NOT NULL,"
    " address TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS resolvers_hash ON resolvers (hash);"
    "CREATE TABLE IF NOT EXISTS exits (id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS day_counts (day TEXT NOT NULL, group_id INTEGER NOT NULL,"
    " carrier TEXT NOT NULL, ok INTEGER NOT NULL, mismatch INTEGER NOT NULL,"
    " failed INTEGER NOT NULL, unknown INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " PRIMARY KEY (day, group_id, carrier)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS school_totals (group_id INTEGER PRIMARY KEY,"
    " ok INTEGER NOT NULL, mismatch INTEGER NOT NULL, failed INTEGER NOT NULL,"
    " unknown INTEGER NOT NULL, last_at TEXT NOT NULL, newest_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS school_exits (group_id INTEGER NOT NULL,"
    " exit_id INTEGER NOT NULL, PRIMARY KEY (group_id, exit_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS resolver_days (group_id INTEGER NOT NULL,"
    " resolver_id INTEGER NOT NULL, day TEXT NOT NULL, carrier TEXT NOT NULL,"
    " ok INTEGER NOT NULL, mismatch INTEGER NOT NULL, failed INTEGER NOT NULL,"
    " unknown INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " PRIMARY KEY (group_id, resolver_id, day, carrier)) WITHOUT ROWID;"
    // The flag window reads the last days of every school.
    "CREATE INDEX IF NOT EXISTS resolver_days_day ON resolver_days (day);"
    "CREATE TABLE IF NOT EXISTS resolver_totals (group_id INTEGER NOT NULL,"
    " resolver_id INTEGER NOT NULL, ok INTEGER NOT NULL, mismatch INTEGER NOT NULL,"
    " failed INTEGER NOT NULL, unknown INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " PRIMARY KEY (group_id, resolver_id)) WITHOUT ROWID;";

#define NC_COUNTS_SET                                                           \
    " ok = ok + excluded.ok, mismatch = mismatch + excluded.mismatch,"          \
    " failed = failed + excluded.failed, unknown = unknown + excluded.unknown," \
    " last_at = max(last_at, excluded.last_at)"

const char* const kAddDay =
    "INSERT INTO day_counts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
    " ON CONFLICT (day, group_id, carrier) DO UPDATE SET" NC_COUNTS_SET;
const char* const kAddSchool =
    "INSERT INTO school_totals VALUES (?1, ?4, ?5, ?6, ?7, ?8, ?9)"
    " ON CONFLICT (group_id) DO UPDATE SET" NC_COUNTS_SET
    ", newest_id = max(newest_id, excluded.newest_id)";
const char* const kAddResolverDay =
    "INSERT INTO resolver_days VALUES (?1, ?2, ?3, ?10, ?4, ?5, ?6, ?7, ?8)"
    " ON CONFLICT (group_id, resolver_id, day, carrier) DO UPDATE SET" NC_COUNTS_SET;
const char* const kAddResolver =
    "INSERT INTO resolver_totals VALUES (?1, ?2, ?4, ?5, ?6, ?7, ?8)"
    " ON CONFLICT (group_id, resolver_id) DO UPDATE SET" NC_COUNTS_SET;
const char* const kAddExit = "INSERT OR IGNORE INTO school_exits VALUES (?1, ?2)";
const char* const kAddName =
    "UPDATE school_names SET reports = reports + ?4 + ?5 + ?6 + ?7,"
    " last_at = max(last_at, ?8) WHERE id = ?1";

#undef NC_COUNTS_SET

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    return Statement(raw);
}

int bindText(sqlite3_stmt* s, int i, const std::string& text) {
    return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

bool bindTally(sqlite3_stmt* s, const Tally& t) {
    int rc = SQLITE_OK;
    for (int v = 0; rc == SQLITE_OK && v < 4; ++v)
        rc = sqlite3_bind_int64(s, 4 + v, t.verdicts[static_cast<std::size_t>(v)]);
    if (rc == SQLITE_OK) rc = bindText(s, 8, t.lastAt);
    if (rc == SQLITE_OK && sqlite3_bind_parameter_count(s) >= 9)
        rc = sqlite3_bind_int64(s, 9, t.newestId);
    return rc == SQLITE_OK;
}

bool run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
}

void add(Tally& t, const CountedReport& r) {
    ++t.verdicts[static_cast<std::size_t>(r.verdict)];
    if (*r.receivedAt > t.lastAt) t.lastAt = *r.receivedAt;
    if (r.id > t.newestId) t.newestId = r.id;
}

// Local days of the stored UTC times, for the recount.
void localDayFunction(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    if (text == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    const std::string day = localDay(text);
    sqlite3_result_text64(context, day.data(), day.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

#define NC_SUMS                                                                \
    " sum(verdict = 0), sum(verdict = 1), sum(verdict = 2), sum(verdict = 3)," \
    " max(received_at)"

// Every summary from the reports in one pass each over a narrow copy of the columns they
// need, faster than adding the reports up one batch at a time.
const char* const kRecount =
    "DELETE FROM day_counts; DELETE FROM school_totals; DELETE FROM school_exits;"
    "DELETE FROM resolver_days; DELETE FROM resolver_totals;"
    "DROP TABLE IF EXISTS temp.recount;"
    "CREATE TEMP TABLE recount AS SELECT f.id, r.received_at, netcheck_local_day(r.received_at)"
    " AS day, n.group_id, f.name_id, f.verdict, f.exit_carrier AS carrier, f.resolver_id,"
    " f.exit_id FROM report_facts f JOIN reports r ON r.id = f.id"
    " JOIN school_names n ON n.id = f.name_id;"
    "INSERT INTO day_counts SELECT day, group_id, carrier," NC_SUMS
    " FROM recount GROUP BY 1, 2, 3;"
    "INSERT INTO school_totals SELECT group_id," NC_SUMS
    ", max(id) FROM recount GROUP BY 1;"
    "INSERT INTO school_exits SELECT DISTINCT group_id, exit_id FROM recount WHERE exit_id <> 0;"
    "INSERT INTO resolver_days SELECT group_id, resolver_id, day, carrier," NC_SUMS
    " FROM recount GROUP BY 1, 2, 3, 4;"
    "INSERT INTO resolver_totals SELECT group_id, resolver_id," NC_SUMS
    " FROM recount GROUP BY 1, 2;"
    "UPDATE school_names SET reports = 0, last_at = '';"
    "UPDATE school_names SET reports = c.n, last_at = c.l FROM (SELECT name_id, count(*) AS n,"
    " max(received_at) AS l FROM recount GROUP BY 1) AS c WHERE c.name_id = school_names.id;"
    "DROP TABLE temp.recount;";

#undef NC_SUMS

}  // namespace

bool createSummaryTables(sqlite3* db) {
    return sqlite3_exec(db, kTables, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void addToTotals(BatchTotals& totals, const CountedReport& r) {
    add(totals.days[{*r.day, r.groupId, *r.carrier}], r);
    add(totals.schools[r.groupId], r);
    add(totals.resolverDays[{r.groupId, r.resolverId, *r.day, *r.carrier}], r);
    add(totals.resolvers[{r.groupId, r.resolverId}], r);
    if (r.exitId != 0) totals.exits.insert({r.groupId, r.exitId});
    add(totals.names[r.nameId], r);
}

bool prepareSummaryWriter(sqlite3* db, SummaryWriter& out) {
    out.days = prepare(db, kAddDay);
    out.schools = prepare(db, kAddSchool);
    out.resolverDays = prepare(db, kAddResolverDay);
    out.resolvers = prepare(db, kAddResolver);
    out.exits = prepare(db, kAddExit);
    out.names = prepare(db, kAddName);
    return out.days && out.schools && out.resolverDays && out.resolvers && out.exits && out.names;
}

bool applyTotals(const SummaryWriter& w, const BatchTotals& totals) {
    for (const auto& [key, t] : totals.days) {
        sqlite3_stmt* s = w.days.get();
        if (bindText(s, 1, std::get<0>(key)) != SQLITE_OK ||
            sqlite3_bind_int64(s, 2, std::get<1>(key)) != SQLITE_OK ||
            bindText(s, 3, std::get<2>(key)) != SQLITE_OK || !bindTally(s, t) || !run(s))
            return false;
    }
    for (const auto& [group, t] : totals.schools) {
        sqlite3_stmt* s = w.schools.get();
        if (sqlite3_bind_int64(s, 1, group) != SQLITE_OK || !bindTally(s, t) || !run(s))
            return false;
    }
    for (const auto& [key, t] : totals.resolverDays) {
        sqlite3_stmt* s = w.resolverDays.get();
        if (sqlite3_bind_int64(s, 1, std::get<0>(key)) != SQLITE_OK ||
            sqlite3_bind_int64(s, 2, std::get<1>(key)) != SQLITE_OK ||
            bindText(s, 3, std::get<2>(key)) != SQLITE_OK ||
            bindText(s, 10, std::get<3>(key)) != SQLITE_OK || !bindTally(s, t) || !run(s))
            return false;
    }
    for (const auto& [key, t] : totals.resolvers) {
        sqlite3_stmt* s = w.resolvers.get();
        if (sqlite3_bind_int64(s, 1, key.first) != SQLITE_OK ||
            sqlite3_bind_int64(s, 2, key.second) != SQLITE_OK || !bindTally(s, t) || !run(s))
            return false;
    }
    for (const auto& [group, exit] : totals.exits) {
        sqlite3_stmt* s = w.exits.get();
        if (sqlite3_bind_int64(s, 1, group) != SQLITE_OK ||
            sqlite3_bind_int64(s, 2, exit) != SQLITE_OK || !run(s))
            return false;
    }
    for (const auto& [name, t] : totals.names) {
        sqlite3_stmt* s = w.names.get();
        if (sqlite3_bind_int64(s, 1, name) != SQLITE_OK || !bindTally(s, t) || !run(s))
            return false;
    }
    return true;
}

bool recountSummaries(sqlite3* db, std::string& error) {
    if (sqlite3_create_function(db, "netcheck_local_day", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, localDayFunction, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kRecount, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace collector
