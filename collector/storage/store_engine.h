// What the writer thread needs of its engine beyond the SQL layer: opening (and migrating) the
// database, its size against the cap, whether its file is still the one at its path, and
// judging every stored report anew with another prefix table. One implementation per engine
// (sqlite_engine.cpp, postgres_engine.cpp); the writer is written once against this.
#pragma once

#include <memory>
#include <string>

#include "prefix_table.h"
#include "school_name.h"
#include "sql_connection.h"

namespace collector {

// The database's size as read now: read false when it was not (not due, or out of reach: the
// cap holds as it was); bytes -1 when the engine could not count it.
struct StoreSize {
    bool read = false;
    long long bytes = -1;
    long long walBytes = -1;  // the write-ahead log alone, where the engine keeps one
};

class StoreEngine {
  public:
    virtual ~StoreEngine() = default;

    virtual SqlConnection& connection() = 0;
    // "database PATH" or the like, for the writer's log lines; what the cap counts.
    virtual std::string described() const = 0;
    virtual const char* capCounts() const = 0;

    // capped: whether there is a cap to hold (a size that costs a query is then read at most
    // once a second).
    virtual StoreSize size(bool capped) = 0;
    // Whether the database is no longer the one opened (the file at the path deleted or
    // replaced); why says what happened. Checkpoints stop with it.
    virtual bool moved(std::string& why) = 0;
    // Whether stored verdicts are judged anew when the prefix table changes while running.
    virtual bool rejudgesStored() const = 0;
    // Judges every stored report anew where the table, aliases or zone changed (one
    // transaction); the store's remembered ids must be dropped after.
    virtual bool rejudgeStored(const PrefixTable* prefixes, const SchoolAliases* aliases,
                               std::string& error) = 0;
    // Ends the engine's own threads (the checkpointer) after the writer's last commit.
    virtual void stop() = 0;
};

// Opens source (an SQLite file, or a PostgreSQL URI) for the writer: migrated, its verdicts
// judged with prefixes and its groups made with aliases. Null with the reason in error.
std::unique_ptr<StoreEngine> openStoreEngine(const std::string& source, const PrefixTable* prefixes,
                                             const SchoolAliases* aliases, std::string& error);

// The two engines' openers (openStoreEngine picks one).
std::unique_ptr<StoreEngine> openSqliteEngine(const std::string& path, const PrefixTable* prefixes,
                                              const SchoolAliases* aliases, std::string& error);
std::unique_ptr<StoreEngine> openPostgresEngine(const std::string& uri, const PrefixTable* prefixes,
                                                const SchoolAliases* aliases, std::string& error);

}  // namespace collector
