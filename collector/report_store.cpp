/*
 * Keeps one SQLite connection and one insert statement, prepared once and reused for each report.
 * openStore sets both up, or closes whatever it had opened and fails; storeReport then binds,
 * steps and resets the statement under the store's mutex. closeStore takes the same mutex and
 * nulls both pointers, so a storeReport that comes later finds no statement and returns an error.
 */
#include "report_store.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace collector {

namespace {

// IF NOT EXISTS leaves an existing table as it is; one that lacks a column named in kInsert makes
// the prepare in openStore fail.
const char* const kSchema =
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

const char* const kInsert =
    "INSERT INTO reports (received_at, peer, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, raw_body)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Another reader (staff with the sqlite3 shell) may hold the lock for a moment.
constexpr int kBusyTimeoutMs = 5000;

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the text need not outlive the call. A view
// whose data pointer is null binds SQL NULL, which the NOT NULL columns refuse.
int bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
}

}  // namespace

ReportStore::~ReportStore() {
    closeStore(*this);
}

void closeStore(ReportStore& store) {
    std::lock_guard<std::mutex> lock(store.mutex);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    // Both calls accept null.
    sqlite3_finalize(store.insert);
    store.insert = nullptr;
    sqlite3_close(store.db);
    store.db = nullptr;
}

// Does not take the mutex, because closeStore locks it on the failure paths and it is not
// recursive.
bool openStore(ReportStore& store, const std::string& path, std::string& error) {
    const int rc = sqlite3_open_v2(path.c_str(), &store.db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // it is null only when SQLite could not allocate one.
        error = "cannot open database " + path + ": " +
                (store.db != nullptr ? sqlite3_errmsg(store.db) : sqlite3_errstr(rc));
        closeStore(store);
        return false;
    }
    sqlite3_busy_timeout(store.db, kBusyTimeoutMs);
    // The first real read happens here, so a file that is not a database fails now, not at the
    // first report.
    if (sqlite3_exec(store.db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(store.db, kInsert, -1, &store.insert, nullptr) != SQLITE_OK) {
        error = "cannot use database " + path + ": " + sqlite3_errmsg(store.db);
        closeStore(store);
        return false;
    }
    // SQLite falls back to read-only without saying so when the file cannot be written.
    if (sqlite3_db_readonly(store.db, "main") == 1) {
        error = "cannot use database " + path + ": the file is read-only";
        closeStore(store);
        return false;
    }
    return true;
}

bool storeReport(ReportStore& store, const ReceivedReport& received, std::string& error) {
    std::lock_guard<std::mutex> lock(store.mutex);
    if (store.insert == nullptr) {
        error = "database is closed";
        return false;
    }
    sqlite3_stmt* s = store.insert;
    int rc = bindText(s, 1, received.receivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 2, received.peer);
    // Parameters count from 1, and 1 and 2 are taken, so fields[0] goes to 3 (school) and
    // fields[7] to 10 (c4_result), just before the raw body at 11. The first failed bind skips the
    // rest and the step.
    for (std::size_t i = 0; rc == SQLITE_OK && i < received.report->fields.size(); ++i) {
        rc = bindText(s, static_cast<int>(i) + 3, received.report->fields[i]);
    }
    if (rc == SQLITE_OK) rc = bindText(s, 11, received.rawBody);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    const bool stored = rc == SQLITE_DONE;
    // Read before the reset and clear below, which are further calls on the same connection.
    if (!stored) error = sqlite3_errmsg(store.db);
    // Runs after failures too, so the next report starts with a fresh statement; a reset alone
    // would keep the bound copies.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return stored;
}

std::string utcTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The remainder within the second: 5234 ms since the epoch gives 234, written as ".234Z".
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(date) + fraction;
}

}  // namespace collector
