// The SQLite side of the SQL layer: a connection that owns its database handle and its
// statements. The store's own code for SQLite alone (its schema, its recount, the file's
// checks) reaches the handle through handle().
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "sql_connection.h"
#include "sqlite_handles.h"

namespace collector {

extern const SqlDialect kSqliteDialect;

class SqliteConnection final : public SqlConnection {
  public:
    // Takes the handle over. readJobs: installs the progress handler that holds a read job to
    // its time limit.
    explicit SqliteConnection(Database db, bool readJobs = false);
    ~SqliteConnection() override;

    sqlite3* handle() const { return db_.get(); }

    SqlStatement* statement(std::string_view sql, std::span<const SqlParam> params) override;
    bool runEach(std::string_view sql, std::span<const SqlParam> flat, std::size_t width,
                 std::vector<SqlRows>* out) override;
    bool script(const char* sql) override;
    bool commit() override;
    bool inTransaction() override;
    bool beginRead(std::chrono::milliseconds limit) override;
    void endRead() override;
    bool timedOut() const override { return expired_; }
    bool diskFull() const override;

    // Records the handle's last failure as this connection's.
    void failed();
    // Drops every prepared statement (a schema change made them stale, or the handle goes).
    void forgetStatements();

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    static int onProgress(void* self) noexcept;

    Database db_;
    std::unordered_map<std::string, std::unique_ptr<SqlStatement>, Hash, std::equal_to<>>
        statements_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool expired_ = false;
};

}  // namespace collector
