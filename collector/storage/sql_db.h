// The few calls the stores' queries are written against, once for both engines: a statement
// with positional parameters (?1, ?2 ... as SQLite writes them; PostgreSQL gets $1, $2 ...),
// its rows read back as text, integers or bytes, and a transaction around a piece of work.
// Statements are prepared on first use and kept for the connection's life, on both engines.
// The SQL is the subset both accept: INSERT ... ON CONFLICT ... DO UPDATE / DO NOTHING,
// RETURNING, CASE in place of two-argument min/max.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sqlite_handles.h"

namespace collector {

// One connection of either engine (exactly one of the two is set); not owned. Keep one per
// connection: each holds its own prepared statements.
struct SqlDb {
    sqlite3* sqlite = nullptr;
    PGconn* pg = nullptr;
    // Statements prepared so far, by their text: SQLite's handles, PostgreSQL's names.
    std::unordered_map<std::string, Statement> sqliteStatements;
    std::unordered_map<std::string, std::string> pgStatements;
    // The last failure: the engine's message, and PostgreSQL's SQLSTATE or SQLite's
    // extended result code as text.
    std::string error, code;
};

struct SqlParam {
    enum class Kind { Null, Int, Text, Blob } kind = Kind::Null;
    long long number = 0;
    std::string_view bytes;  // must outlive the call
};
inline SqlParam sqlNull() {
    return {};
}
inline SqlParam sqlInt(long long v) {
    return {SqlParam::Kind::Int, v, {}};
}
inline SqlParam sqlText(std::string_view v) {
    return {SqlParam::Kind::Text, 0, v};
}
inline SqlParam sqlBlob(std::string_view v) {
    return {SqlParam::Kind::Blob, 0, v};
}

// A statement's rows, each column as its bytes (integers in decimal, bytea/BLOB as the raw
// bytes), null as nullopt.
struct SqlRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
};
long long sqlRowInt(const SqlRows& rows, std::size_t row, std::size_t column);
std::string sqlRowText(const SqlRows& rows, std::size_t row, std::size_t column);

// The text with ?N written as $N (outside quoted strings and names), as PostgreSQL takes it.
std::string postgresParameters(std::string_view sql);

// Runs one statement (prepared and kept on first use); its rows go to out when given.
bool sqlRun(SqlDb& db, std::string_view sql, std::span<const SqlParam> params = {},
            SqlRows* out = nullptr);
inline bool sqlRun(SqlDb& db, std::string_view sql, std::initializer_list<SqlParam> params,
                   SqlRows* out = nullptr) {
    return sqlRun(db, sql, std::span<const SqlParam>(params.begin(), params.size()), out);
}

// Runs one statement once per set of parameters, in order, stopping at the first failure;
// out (when given) gets each run's rows. On PostgreSQL the runs go out in a pipeline (one
// round trip per 256 runs). Meant for inside a transaction: outside one, PostgreSQL runs
// each round trip's runs as one implicit transaction (all or nothing), SQLite each run alone.
bool sqlRunEach(SqlDb& db, std::string_view sql, const std::vector<std::vector<SqlParam>>& each,
                std::vector<SqlRows>* out = nullptr);

// Statements without parameters, separated by semicolons (schema changes).
bool sqlScript(SqlDb& db, const char* sql);

// BEGIN (SQLite: BEGIN IMMEDIATE, the write lock up front), work, COMMIT; ROLLBACK when work
// or the commit fails. true only once COMMIT has returned success.
bool sqlTransaction(SqlDb& db, const std::function<bool()>& work);

}  // namespace collector
