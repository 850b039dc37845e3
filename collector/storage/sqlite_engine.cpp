// The writer's engine on an SQLite file: the file's size with its write-ahead log, the
// checkpointer that copies the log back, and the file's identity, looked at between batches.
#include <chrono>

#include "database_file.h"
#include "schema.h"
#include "store_engine.h"
#include "wal_checkpointer.h"

namespace collector {

namespace {

class SqliteEngine final : public StoreEngine {
  public:
    std::string path;
    std::unique_ptr<SqliteConnection> db;
    FileIdentity opened;  // the file as it was when opened
    WalCheckpointer checkpointer;

    ~SqliteEngine() override { stop(); }

    SqlConnection& connection() override { return *db; }
    std::string described() const override { return "database " + path; }
    const char* capCounts() const override { return " (file and write-ahead log)"; }

    // The cap counts the log with the file: a reader that holds the log back (a backup, a
    // staff script) makes it grow however small the database is.
    StoreSize size(bool) override {
        const long long file = databaseBytes(db->handle());
        const long long wal = walFileBytes(path);
        if (wal > kCheckpointWalBytes) requestCheckpoint(checkpointer);
        return {true, file >= 0 ? file + wal : -1, wal};
    }

    bool moved(std::string& why) override {
        if (!databaseMoved(db->handle(), path, opened, why)) return false;
        checkpointer.paused = true;
        return true;
    }

    bool rejudgesStored() const override { return true; }
    bool rejudgeStored(const PrefixTable* prefixes, const SchoolAliases* aliases,
                       std::string& error) override {
        return recomputeIfChanged(*db, prefixes, aliases, error);
    }

    void stop() override { stopCheckpointer(checkpointer); }
};

}  // namespace

std::unique_ptr<StoreEngine> openSqliteEngine(const std::string& path, const PrefixTable* prefixes,
                                              const SchoolAliases* aliases, std::string& error) {
    auto engine = std::make_unique<SqliteEngine>();
    engine->path = path;
    engine->db = openForWriting(path, prefixes, aliases, error);
    if (engine->db == nullptr) return nullptr;
    const auto giveUp = [&](const std::string& why) {
        error = "cannot use database " + path + ": " + why;
        return nullptr;
    };
    sqlite3* const db = engine->db->handle();
    // Commits only append to the log; the checkpointer's own connection copies it back.
    if (!disableAutoCheckpoint(db)) return giveUp(sqlite3_errmsg(db));
    if (!fileIdentity(path, engine->opened)) return giveUp("it vanished while opening");
    std::string why;
    if (!startCheckpointer(engine->checkpointer, path, why)) return giveUp(why);
    return engine;
}

std::unique_ptr<StoreEngine> openStoreEngine(const std::string& source, const PrefixTable* prefixes,
                                             const SchoolAliases* aliases, std::string& error) {
    return sqlServerSource(source) ? openPostgresEngine(source, prefixes, aliases, error)
                                   : openSqliteEngine(source, prefixes, aliases, error);
}

}  // namespace collector
