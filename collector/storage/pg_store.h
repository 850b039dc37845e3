// The batch commit on PostgreSQL: the same shape as the SQLite store's (report_store.h), so
// the writer thread runs on either. Several collectors may write to one database at once:
// lookup rows are added with ON CONFLICT (two writers adding one name keep one row), and the
// summaries are added to with upserts, each batch's totals at once, so no count is lost.
#pragma once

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
};

// Takes the connection over (already migrated).
void openPgStore(PgStore& store, PgConnection conn);

void forgetIds(PgStore& store);

// One transaction for the batch; every report is Stored only once COMMIT has returned. A
// failed statement ends a PostgreSQL transaction, so any failure fails the whole batch. A
// connection found closed by a batch is opened again for the next.
BatchResult storeBatch(PgStore& store, const std::vector<const StoredReport*>& batch);

}  // namespace collector
