#include "read_pool.h"

#include "pg_handles.h"
#include "pg_schema.h"
#include "thread_name.h"

namespace collector {

namespace {

// The running job's time limit, checked by SQLite's progress handler every few thousand
// virtual machine steps of any query on the thread's connection.
struct JobClock {
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;
    bool expired = false;
};

thread_local JobClock* currentClock = nullptr;
thread_local SqlDb* currentDb = nullptr;
thread_local bool onPostgres = false;

constexpr int kProgressSteps = 4000;

// PostgreSQL's SQLSTATE for a statement cancelled by statement_timeout.
constexpr const char* kQueryCanceled = "57014";

int onProgress(void* context) noexcept {
    auto* clock = static_cast<JobClock*>(context);
    if (!clock->armed || std::chrono::steady_clock::now() < clock->deadline) return 0;
    clock->expired = true;
    return 1;  // interrupts the query
}

Database openSqlite(const std::string& path, JobClock& clock) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(raw);
        raw = nullptr;
    }
    Database db(raw);
    if (db != nullptr) {
        sqlite3_busy_timeout(db.get(), 5000);
        sqlite3_progress_handler(db.get(), kProgressSteps, onProgress, &clock);
    }
    return db;
}

// A job on PostgreSQL: one read-only transaction at one snapshot, each statement held to the
// pool's time limit. A connection found broken is opened again first (its statements with it).
bool beginRead(SqlDb& db) {
    if (PQstatus(db.pg) != CONNECTION_OK) {
        PQreset(db.pg);
        db.pgStatements.clear();
        if (PQstatus(db.pg) != CONNECTION_OK) return false;
    }
    return sqlScript(db, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

void runOnPostgres(ReadPool& pool, SqlDb& db, const ReadJob& job) {
    // A connection the server ended while it sat idle still looks open until it is used: the
    // BEGIN finds it closed, and one new connection is tried before the job is given none.
    if (!beginRead(db) && (PQstatus(db.pg) == CONNECTION_OK || !beginRead(db))) return job(nullptr);
    if (pool.timeLimit.count() > 0) {
        const std::string limit =
            "SET LOCAL statement_timeout = " + std::to_string(pool.timeLimit.count());
        if (!sqlScript(db, limit.c_str())) {
            sqlScript(db, "ROLLBACK");
            return job(nullptr);
        }
    }
    db.code.clear();
    job(&db);
    // Nothing was written: the end of the transaction only lets its snapshot go.
    sqlScript(db, "ROLLBACK");
}

void work(ReadPool& pool, const std::string& source) {
    netcheck::nameThisThread("reader");
    JobClock clock;
    currentClock = &clock;
    SqlDb db;
    Database sqlite;
    PgConnection pg;
    if (isPostgresUri(source)) {
        std::string error;
        pg = connectPostgres(source, error);
        db.pg = pg.get();
    } else {
        sqlite = openSqlite(source, clock);
        db.sqlite = sqlite.get();
    }
    const bool open = db.sqlite != nullptr || db.pg != nullptr;
    currentDb = &db;
    onPostgres = isPostgresUri(source);
    for (ReadJob job; takeJob(pool.queue, job);) {
        clock.expired = false;
        clock.armed = pool.timeLimit.count() > 0;
        clock.deadline = std::chrono::steady_clock::now() + pool.timeLimit;
        if (!open)
            job(nullptr);
        else if (db.pg != nullptr)
            runOnPostgres(pool, db, job);
        else
            job(&db);
        clock.armed = false;
    }
    currentDb = nullptr;
    // The statements go before the connection that holds them.
    db.sqliteStatements.clear();
}

}  // namespace

ReadPool::~ReadPool() {
    // The threads use the pool by reference, so they must be joined before its members go.
    stopReadPool(*this);
}

void startReadPool(ReadPool& pool, const std::string& db, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) pool.threads.emplace_back(work, std::ref(pool), db);
}

bool runRead(ReadPool& pool, ReadJob job) {
    return pushJob(pool.queue, std::move(job));
}

bool runReadFollowUp(ReadPool& pool, ReadJob job) {
    return pushJob(pool.queue, std::move(job), true);
}

bool readTimedOut() {
    if (currentClock != nullptr && currentClock->expired) return true;
    return currentDb != nullptr && currentDb->pg != nullptr && currentDb->code == kQueryCanceled;
}

bool readDatabaseUnavailable() {
    if (!onPostgres) return false;
    if (currentDb == nullptr || currentDb->pg == nullptr) return true;  // never connected
    if (PQstatus(currentDb->pg) != CONNECTION_OK) return true;
    // Class 08 (connection exception), 57P01-57P03 (the server stopping, or starting).
    const std::string& code = currentDb->code;
    return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

void stopReadPool(ReadPool& pool) {
    stopJobs(pool.queue, pool.threads);
}

}  // namespace collector
