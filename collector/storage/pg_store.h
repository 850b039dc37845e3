// The batch commit on PostgreSQL: the same shape as the SQLite store's (report_store.h), so
// the writer thread runs on either. Several collectors may write to one database at once:
// lookup rows are added with ON CONFLICT (two writers adding one name keep one row), and the
// summaries are added to with upserts, each batch's totals at once, so no count is lost.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg_handles.h"
#include "report_store.h"
#include "sql_db.h"

namespace collector {

struct PgStore {
    PgConnection conn;
    SqlDb db;
    // Ids seen so far, kept across batches and dropped with a failed one.
    std::unordered_map<std::string, SqliteStore::Name> names;
    std::unordered_map<std::string, long long> groups, resolvers, exits;
    // The reports go out in one pipeline per batch; false sends them one round trip each
    // (kept for measuring the two against each other).
    bool pipeline = true;
    // While the server cannot be reached, connecting again waits this long after each failed
    // try (doubling up to kMaxReconnectWait), so that a batch in the meantime is answered at once.
    std::chrono::milliseconds reconnectWait{0};
    std::chrono::steady_clock::time_point nextReconnect{};
};

inline constexpr std::chrono::milliseconds kFirstReconnectWait{250};
inline constexpr std::chrono::milliseconds kMaxReconnectWait{8000};

// Takes the connection over (already migrated).
void openPgStore(PgStore& store, PgConnection conn);

void forgetIds(PgStore& store);

// Whether the connection is up, connecting again first when it is down and its wait is over
// (the statements and ids of the old session are dropped). why: libpq's reason when it is not.
bool pgReachable(PgStore& store, std::string& why);

// One transaction for the batch; every report is Stored only once COMMIT has returned. A
// failed statement ends a PostgreSQL transaction, so any failure fails the whole batch. A
// connection lost, or a server that is starting or stopping, makes every report Unavailable
// and the connection is opened again (pgReachable) before a later batch.
BatchResult storeBatch(PgStore& store, const std::vector<const StoredReport*>& batch);

}  // namespace collector
