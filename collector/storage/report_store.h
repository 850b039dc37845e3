// The batch commit: a batch of reports made ready for storing in, one outcome per report out,
// in one transaction (one append to the write-ahead log, one sync). This is all a store has to
// offer the writer thread; another database would implement the same shape.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "sqlite_handles.h"
#include "stored_report.h"
#include "summaries.h"

namespace collector {

enum class StoreOutcome {
    Stored,  // committed and synced
    Failed,  // not stored: its insert failed, or the transaction it was in
    Full,    // the database has reached its size cap
    Busy,    // the queue is full
    // The disk (or the file system's quota) has no room for the commit.
    DiskFull,
    // The database file is no longer the one at its path; nothing is stored.
    Gone,
    // The database server cannot be reached, or is starting or stopping: nothing of the batch
    // is known to be stored (a COMMIT cut off may still have been made: the client sends again).
    Unavailable,
};

struct BatchResult {
    std::vector<StoreOutcome> outcomes;  // one per report, in order
    bool noRoom = false;                 // the transaction failed for want of disk space
    bool unreachable = false;            // ... because the database server could not be reached
    std::string error;                   // why the transaction failed (empty: it did not)
    std::vector<std::string> refused;    // why single reports were refused
};

// The SQLite store on the writer's connection: its statements and the lookup ids it has seen
// (names, groups, name servers, exits), kept across batches and dropped with a failed one.
struct SqliteStore {
    sqlite3* db = nullptr;
    Statement insert, insertFacts, dropReport, findName, addName, findGroup, addGroup, findResolver,
        addResolver, findExit, addExit;
    SummaryWriter summaries;
    struct Name {
        long long id = 0, group = 0;
    };
    std::unordered_map<std::string, Name> names;
    std::unordered_map<std::string, long long> resolvers, exits;
};

bool openStore(SqliteStore& store, sqlite3* db, std::string& error);

// Drops the remembered lookup ids, for when the rows behind them may have changed.
void forgetIds(SqliteStore& store);

// A report's row in report_facts: what its verdict, school, name server and exit are, in the
// lookup tables' ids.
struct FactsRow {
    long long id = 0, nameId = 0, resolverId = 0, exitId = 0;
    int verdict = 3;
    std::string carrier;
};
// Inside a transaction; the row is added (or replaced).
bool insertFacts(SqliteStore& store, const FactsRow& facts);

BatchResult storeBatch(SqliteStore& store, const std::vector<const StoredReport*>& batch);

// The id of a school name (adding it, and its group when new); inside a transaction. group:
// the name's group, or null to have it computed with aliases only if the name is new (a
// normal form of a long name takes a while).
bool schoolNameId(SqliteStore& store, const std::string& name, const SchoolGroup* group,
                  const SchoolAliases* aliases, SqliteStore::Name& out);
// The id of a lookup value (a name server or an exit address), adding it when new.
bool lookupId(SqliteStore& store, bool resolver, const std::string& value, long long& out);

}  // namespace collector
