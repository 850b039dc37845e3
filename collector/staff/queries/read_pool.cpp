/*
 * Each thread opens its own read-only connection and takes jobs from the shared queue until that
 * is stopped, wrapping each job in beginRead and endRead. Two thread-local variables let code deep
 * inside a job ask about its connection without being handed it.
 */
#include "read_pool.h"

#include "thread_name.h"

namespace collector {

namespace {

// The running job's connection: its time limit and its failures are asked through it.
thread_local SqlConnection* currentDb = nullptr;
// Kept apart from currentDb because a connection that never opened leaves no object to ask.
thread_local bool onServer = false;

void work(ReadPool& pool, const std::string& source) {
    netcheck::nameThisThread("reader");
    std::string error;
    const SqlConnectionPtr db = openSqlConnection(source, SqlAccess::ReadOnly, error);
    onServer = sqlServerSource(source);
    currentDb = db.get();
    for (ReadJob job; takeJob(pool.queue, job);) {
        // The job still runs, with null, so that whoever queued it gets an answer; endRead is
        // called only for a read that began.
        if (db == nullptr || !db->beginRead(pool.timeLimit)) {
            job(nullptr);
            continue;
        }
        job(db.get());
        db->endRead();
    }
    currentDb = nullptr;
}

}  // namespace

ReadPool::~ReadPool() {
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
    return currentDb != nullptr && currentDb->timedOut();
}

bool readDatabaseUnavailable() {
    if (currentDb == nullptr) return onServer;  // never connected
    return currentDb->unavailable();
}

void stopReadPool(ReadPool& pool) {
    stopJobs(pool.queue, pool.threads);
}

}  // namespace collector
