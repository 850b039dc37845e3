// The PostgreSQL side of the SQL layer: a connection that owns its libpq handle and the names
// of its prepared statements, and connects again when the server has closed it.
#pragma once

#include <string>
#include <unordered_map>

#include "pg_handles.h"
#include "sql_connection.h"

namespace collector {

extern const SqlDialect kPostgresDialect;

// Whether a pooler that hands each transaction any server session (PgBouncer's transaction
// mode) stands between the collector and PostgreSQL: statements are then never prepared under
// a name (another client's session would hold it, or this one's next transaction lack it) and
// no setting outlives its transaction. Set once at start, before any connection is made; a
// connection takes the value it has when made.
void usePostgresPooler(bool inFront);
bool postgresPooler();

class PostgresConnection final : public SqlConnection {
  public:
    explicit PostgresConnection(PgConnection conn);
    ~PostgresConnection() override;

    PGconn* handle() const { return conn_.get(); }

    SqlStatement* statement(std::string_view sql, std::span<const SqlParam> params) override;
    bool runEach(std::string_view sql, std::span<const SqlParam> flat, std::size_t width,
                 std::vector<SqlRows>* out) override;
    bool script(const char* sql) override;
    bool commit() override;
    bool inTransaction() override;
    bool connected() override;
    bool alive() override;
    bool reopen() override;
    bool beginRead(std::chrono::milliseconds limit) override;
    void endRead() override;
    bool timedOut() const override;
    bool diskFull() const override;
    bool unavailable() const override;

    // Records a failure (r may be null: the connection's own message).
    void failed(const PGresult* r);

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    bool openRead(std::chrono::milliseconds limit);

    PgConnection conn_;
    bool pooled_;
    std::unordered_map<std::string, std::unique_ptr<SqlStatement>, Hash, std::equal_to<>>
        statements_;
};

}  // namespace collector
