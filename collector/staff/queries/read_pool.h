// Threads that run the staff pages' reads, each with its own read-only connection, so slow
// queries never hold an I/O thread; in WAL mode they never block the writer either. On
// PostgreSQL each thread keeps a connection of its own, and each job runs in one read-only
// transaction, so that a page's queries all see the same state of the store.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "job_queue.h"
#include "sql_connection.h"

namespace collector {

using ReadJob = std::function<void(SqlConnection* db)>;  // db may be null if it could not be opened

struct ReadPool {
    JobQueue<ReadJob> queue{256};
    // A job's queries are interrupted once it has run this long (zero: never), so that no page
    // holds a read transaction, and with it the write-ahead log, for ever.
    std::chrono::milliseconds timeLimit{0};
    std::vector<std::thread> threads;

    ReadPool() = default;
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;
    ~ReadPool();
};

// db: the SQLite file, or a PostgreSQL URI (pg_schema.h).
void startReadPool(ReadPool& pool, const std::string& db, unsigned threads);

// False when the queue is full (the caller answers 503).
bool runRead(ReadPool& pool, ReadJob job);
// The next step of a job the pool took before (the next block of a streamed reply): queued
// whatever the queue holds; false only once the pool is stopping.
bool runReadFollowUp(ReadPool& pool, ReadJob job);

// Within a job: whether its time limit interrupted its queries (they then failed with
// SQLITE_INTERRUPT, or PostgreSQL cancelled them).
bool readTimedOut();

// Within a job: whether the PostgreSQL server could not be reached for it, or the connection
// was lost or the server began to stop while it ran (the job may have been handed no database).
// Never on SQLite, whose file is there or not.
bool readDatabaseUnavailable();

// How long a client is told to wait when the database server is unavailable.
inline constexpr int kUnavailableRetrySeconds = 5;

// Runs what is queued, then ends the threads.
void stopReadPool(ReadPool& pool);

}  // namespace collector
