#include "schema.h"

#include "diagnosis_store.h"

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

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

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

// Runs the steps from version `from` up in one transaction, so a crash leaves the old
// version whole.
bool upgrade(sqlite3* db, long long from, const PrefixTable* prefixes, std::string& error) {
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    bool ok = exec(db, kReportsTable);
    if (ok && from < 1) ok = exec(db, kVersion1);
    // The reports stored before diagnoses existed get theirs now.
    if (ok && from < 2) ok = createDiagnosisTables(db) && recomputeDiagnoses(db, prefixes, error);
    if (ok) ok = exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    if (ok) ok = exec(db, "COMMIT");
    if (!ok && error.empty()) error = sqlite3_errmsg(db);
    if (!ok) exec(db, "ROLLBACK");
    return ok;
}

// A prefix table of other content than the one the stored verdicts were made with.
bool rediagnose(sqlite3* db, const PrefixTable* prefixes, std::string& error) {
    if (!exec(db, "BEGIN IMMEDIATE")) {
        error = sqlite3_errmsg(db);
        return false;
    }
    const bool ok = recomputeDiagnoses(db, prefixes, error) && exec(db, "COMMIT");
    if (!ok) {
        if (error.empty()) error = sqlite3_errmsg(db);
        exec(db, "ROLLBACK");
    }
    return ok;
}

}  // namespace

Database openForWriting(const std::string& path, const PrefixTable* prefixes, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (db != nullptr ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    const auto fail = [&](const std::string& why) {
        error = "cannot use database " + path + ": " + why;
        return nullptr;
    };
    // The first real read happens here, so a file that is not a database fails now.
    std::string mode;
    if (!queryText(db.get(), "PRAGMA journal_mode = WAL", mode))
        return fail(sqlite3_errmsg(db.get()));
    if (mode != "wal") return fail("the file system does not allow WAL mode");
    // FULL: in WAL mode a commit is on disk (the WAL synced) before it returns.
    if (!exec(db.get(), "PRAGMA synchronous = FULL")) return fail(sqlite3_errmsg(db.get()));
    long long version = 0;
    if (!queryInt(db.get(), "PRAGMA user_version", version)) return fail(sqlite3_errmsg(db.get()));
    if (version > kSchemaVersion) {
        return fail("its schema version " + std::to_string(version) +
                    " is newer than this collector's (" + std::to_string(kSchemaVersion) + ")");
    }
    std::string why;
    if (version < kSchemaVersion && !upgrade(db.get(), version, prefixes, why)) {
        return fail("schema upgrade failed: " + why);
    }
    if (diagnosesOutdated(db.get(), prefixes) && !rediagnose(db.get(), prefixes, why)) {
        return fail("cannot compute the verdicts anew: " + why);
    }
    // SQLite falls back to read-only without saying so when the file cannot be written.
    if (sqlite3_db_readonly(db.get(), "main") == 1) return fail("the file is read-only");
    return db;
}

long long databaseBytes(sqlite3* db) {
    long long pages = 0;
    long long pageSize = 0;
    if (!queryInt(db, "PRAGMA page_count", pages) || !queryInt(db, "PRAGMA page_size", pageSize))
        return -1;
    return pages * pageSize;
}

}  // namespace collector
