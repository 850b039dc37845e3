#include "schema.h"

#include "diagnosis_store.h"
#include "name_budget.h"
#include "school_totals.h"
#include "summaries.h"

namespace collector {

namespace {

// The table as the first version created it; kept byte for byte so old files and new ones
// have the same columns.
const char* const kReportsTable =
    "CREATE TABLE IF NOT EXISTS reports ("
    " id INTEGER PRIMARY KEY,"
    " received_at TEXT NOT NULL,"
    " peer TEXT NOT NULL,"
    " school TEXT NOT NULL,"
    " local_ip TEXT NOT NULL,"
    " public_ip TEXT NOT NULL,"
    " configured_dns TEXT NOT NULL,"
    " interfaces_info TEXT NOT NULL,"
    " routes TEXT NOT NULL,"
    " outbound_if TEXT NOT NULL,"
    " c4_result TEXT NOT NULL,"
    " raw_body TEXT NOT NULL)";

// Staff look reports up by school (newest first, so the rowid the index carries serves the
// order) and by receive time.
const char* const kVersion1 =
    "CREATE INDEX IF NOT EXISTS reports_school ON reports (school);"
    "CREATE INDEX IF NOT EXISTS reports_received_at ON reports (received_at);";

// Another writer (staff editing with the sqlite3 shell) may hold the write lock for a moment;
// readers never block the writer in WAL mode.
constexpr int kBusyTimeoutMs = 5000;

bool queryInt(sqlite3* db, const char* sql, long long& value) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
    value = sqlite3_column_int64(s.get(), 0);
    return true;
}

bool queryText(sqlite3* db, const char* sql, std::string& value) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
    const unsigned char* text = sqlite3_column_text(s.get(), 0);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    return true;
}

// Version 3: each report's packed body beside the first version's columns (which rows stored
// since leave ''), its facts in a narrow table of their own (recomputed without rewriting the
// report), the indexes the pages page through, and the summaries. The tables of version 2
// are dropped: their content is computed anew.
const char* const kVersion3 =
    "DROP TABLE IF EXISTS diagnoses; DROP TABLE IF EXISTS school_summary;"
    "DROP TABLE IF EXISTS school_exits; DROP TABLE IF EXISTS school_dns;"
    "DROP TABLE IF EXISTS daily_verdicts; DROP TABLE IF EXISTS diagnosis_state;"
    // Reports are found by school and by id; a day's ids are in its summary.
    "DROP INDEX IF EXISTS reports_school; DROP INDEX IF EXISTS reports_received_at;"
    "ALTER TABLE reports ADD COLUMN body BLOB;"
    "CREATE TABLE IF NOT EXISTS report_facts (id INTEGER PRIMARY KEY,"
    " name_id INTEGER NOT NULL, verdict INTEGER NOT NULL, exit_carrier TEXT NOT NULL,"
    " resolver_id INTEGER NOT NULL, exit_id INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS report_facts_name ON report_facts (name_id, id);";

// Version 4: the cause column (the upgrade computes every report's facts again, which fills it)
// and an index of the failed reports alone, which is what the flag rule reads causes from.
const char* const kVersion4 =
    "ALTER TABLE report_facts ADD COLUMN cause INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX IF NOT EXISTS report_facts_failed ON report_facts"
    " (id, name_id, resolver_id, cause) WHERE verdict = 2;";

// Version 7: the marks staff set on a resolver of a school, every change a row
// (resolver_marks.h); the index finds a pair's newest row.
const char* const kVersion7 =
    "CREATE TABLE IF NOT EXISTS resolver_marks (id INTEGER PRIMARY KEY, school TEXT NOT NULL,"
    " resolver TEXT NOT NULL, state TEXT NOT NULL, note TEXT NOT NULL, account TEXT NOT NULL,"
    " at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS resolver_marks_pair ON resolver_marks (school, resolver, id);";

// Version 8: a group's failed reports by name and id, which each batch reads for its groups'
// windows: through the names' index it read every report of the window, so that a school's
// batches cost more with each of its reports.
const char* const kVersion8 =
    "CREATE INDEX IF NOT EXISTS report_facts_failed_by_name ON report_facts"
    " (name_id, id, resolver_id, cause) WHERE verdict = 2;";

// Version 9: a group's day summaries by day, which a list filtered by days or carrier reads for
// the few groups of its page (the primary key, day first, would have it read every group's day).
const char* const kVersion9 =
    "CREATE INDEX IF NOT EXISTS day_counts_group ON day_counts (group_id, day);";

// Version 11: the groups' keys by their trigrams (FTS5's trigram tokenizer, bytes compared as
// they are), kept by triggers, so that a search of three characters or more is a lookup.
const char* const kVersion11 =
    "CREATE VIRTUAL TABLE IF NOT EXISTS school_keys USING fts5(key, content='school_groups',"
    " content_rowid='id', columnsize=0, tokenize='trigram case_sensitive 1');"
    "CREATE TRIGGER IF NOT EXISTS school_keys_insert AFTER INSERT ON school_groups BEGIN"
    " INSERT INTO school_keys (rowid, key) VALUES (new.id, new.key); END;"
    "CREATE TRIGGER IF NOT EXISTS school_keys_delete AFTER DELETE ON school_groups BEGIN"
    " INSERT INTO school_keys (school_keys, rowid, key) VALUES ('delete', old.id, old.key); END;"
    "CREATE TRIGGER IF NOT EXISTS school_keys_update AFTER UPDATE OF key ON school_groups BEGIN"
    " INSERT INTO school_keys (school_keys, rowid, key) VALUES ('delete', old.id, old.key);"
    " INSERT INTO school_keys (rowid, key) VALUES (new.id, new.key); END;"
    "INSERT INTO school_keys (school_keys) VALUES ('rebuild');";

// Version 12: a resolver's rows among every school's, which its page reads (both tables' keys
// start with the group or the day, so the page read every school's rows).
const char* const kVersion12 =
    "CREATE INDEX IF NOT EXISTS resolver_totals_resolver ON resolver_totals (resolver_id, "
    "group_id);"
    "CREATE INDEX IF NOT EXISTS resolver_days_resolver ON resolver_days (resolver_id, day);";

// Version 13: a school's rows of resolver_days by day, which its page reads for a day range and
// its flag window (the key starts with the day, so those read every school's rows of the days).
const char* const kVersion13 =
    "CREATE INDEX IF NOT EXISTS resolver_days_group ON resolver_days (group_id, day);";

// What the summaries depend on, computed anew where it changed, then the summaries.
bool refresh(SqliteConnection& c, const StoreState& was, const StoreState& now,
             const PrefixTable* prefixes, const SchoolAliases* aliases, std::string& error) {
    sqlite3* db = c.handle();
    // Names met for the first time get their group from the aliases of now; only names
    // already known may need another.
    long long names = 0;
    if (!queryInt(db, "SELECT count(*) FROM school_names", names)) return false;
    if (was.prefixTable != now.prefixTable && !rediagnoseReports(c, prefixes, aliases, error))
        return false;
    if (was.aliases != now.aliases && names > 0 && !regroupSchools(db, aliases, error))
        return false;
    return recountSummaries(db, error) && orderDisplays(c) && recordState(db, now);
}

// Runs the steps from version `from` up in one transaction, so a crash leaves the old
// version whole.
bool upgrade(SqliteConnection& c, long long from, const PrefixTable* prefixes,
             const SchoolAliases* aliases, std::string& error) {
    sqlite3* db = c.handle();
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    bool ok = exec(db, kReportsTable);
    if (ok && from < 1) ok = exec(db, kVersion1);
    if (ok && from < 3) ok = exec(db, kVersion3) && createSummaryTables(db);
    if (ok && from < 4) ok = exec(db, kVersion4);
    // The staff accounts and the audit log (the user command may have made them already).
    if (ok && from < 5) ok = exec(db, kSqliteDialect.staffTables);
    // Version 6: a row per group for the school lists.
    if (ok && from < 6) ok = exec(db, schoolTotalsSchema(kSqliteDialect).c_str());
    if (ok && from < 7) ok = exec(db, kVersion7);
    if (ok && from < 8) ok = exec(db, kVersion8);
    if (ok && from < 9) ok = exec(db, kVersion9);
    // Version 10: the budgets of new names per client, in the store (name_budget.h).
    if (ok && from < 10) ok = exec(db, kNameBudgetTable);
    if (ok && from < 11) ok = exec(db, kVersion11);
    if (ok && from < 12) ok = exec(db, kVersion12);
    if (ok && from < 13) ok = exec(db, kVersion13);
    // Every report stored before gets its verdict, its ids and its place in the summaries
    // (from version 4 on they have them; a changed table is taken up after the upgrade); from
    // version 4 or 5 the rows per group are counted from the summaries there.
    if (ok && from < 4)
        ok = refresh(c, StoreState{}, currentState(prefixes, aliases), prefixes, aliases, error);
    else if (ok && from < 6)
        ok = exec(db, kRecountSchoolTotals) && orderDisplays(c);
    if (ok) ok = exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    if (ok) ok = exec(db, "COMMIT");
    if (!ok && error.empty()) error = sqlite3_errmsg(db);
    if (!ok) exec(db, "ROLLBACK");
    return ok;
}

// A prefix table, alias file or time zone other than the summaries were made with.
bool recompute(SqliteConnection& c, const StoreState& was, const StoreState& now,
               const PrefixTable* prefixes, const SchoolAliases* aliases, std::string& error) {
    sqlite3* db = c.handle();
    if (!exec(db, "BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db);
        return false;
    }
    const bool ok = refresh(c, was, now, prefixes, aliases, error) && exec(db, "COMMIT");
    if (!ok) {
        if (error.empty()) error = sqlite3_errmsg(db);
        exec(db, "ROLLBACK");
    }
    return ok;
}

bool sameState(const StoreState& a, const StoreState& b) {
    return a.prefixTable == b.prefixTable && a.aliases == b.aliases && a.timeZone == b.timeZone;
}

}  // namespace

std::unique_ptr<SqliteConnection> openForWriting(const std::string& path,
                                                 const PrefixTable* prefixes,
                                                 const SchoolAliases* aliases, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    auto c = std::make_unique<SqliteConnection>(Database(raw));
    if (rc != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3* const db = c->handle();
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const auto fail = [&](const std::string& why) {
        error = "cannot use database " + path + ": " + why;
        return nullptr;
    };
    // The first real read happens here, so a file that is not a database fails now.
    std::string mode;
    if (!queryText(db, "PRAGMA journal_mode = WAL", mode)) return fail(sqlite3_errmsg(db));
    if (mode != "wal") return fail("the file system does not allow WAL mode");
    // FULL: in WAL mode a commit is on disk (the WAL synced) before it returns.
    if (!exec(db, "PRAGMA synchronous = FULL")) return fail(sqlite3_errmsg(db));
    long long version = 0;
    if (!queryInt(db, "PRAGMA user_version", version)) return fail(sqlite3_errmsg(db));
    if (version > kSchemaVersion) {
        return fail("its schema version " + std::to_string(version) +
                    " is newer than this collector's (" + std::to_string(kSchemaVersion) + ")");
    }
    std::string why;
    if (version < kSchemaVersion && !upgrade(*c, version, prefixes, aliases, why)) {
        return fail("schema upgrade failed: " + why);
    }
    if (!recomputeIfChanged(*c, prefixes, aliases, why)) {
        return fail("cannot compute the verdicts and summaries anew: " + why);
    }
    // SQLite falls back to read-only without saying so when the file cannot be written.
    if (sqlite3_db_readonly(db, "main") == 1) return fail("the file is read-only");
    return c;
}

bool recomputeIfChanged(SqliteConnection& c, const PrefixTable* prefixes,
                        const SchoolAliases* aliases, std::string& error) {
    const StoreState now = currentState(prefixes, aliases);
    const StoreState was = storedState(c.handle());
    return sameState(was, now) || recompute(c, was, now, prefixes, aliases, error);
}

long long databaseBytes(sqlite3* db) {
    long long pages = 0;
    long long freePages = 0;
    long long pageSize = 0;
    // Pages freed (by retention) are reused before the file grows: they are room, not use.
    if (!queryInt(db, "PRAGMA page_count", pages) ||
        !queryInt(db, "PRAGMA freelist_count", freePages) ||
        !queryInt(db, "PRAGMA page_size", pageSize))
        return -1;
    return (pages - freePages) * pageSize;
}

}  // namespace collector
