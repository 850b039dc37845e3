/*
 * Opens a database from one source string, a PostgreSQL URI or else an SQLite file path, and runs
 * SQL on it through the common SqlConnection interface. Statements, batches and scripts go through
 * the free functions here, which report failure as false, while sqlTransaction wraps a callback in
 * begin and commit. Settings kept on a server session are skipped behind a pooler, and staffRun
 * then applies its own per transaction instead.
 */
#include "sql_connection.h"

#include <charconv>

#include "pg_schema.h"
#include "postgres_connection.h"
#include "sqlite_connection.h"

namespace collector {

// NULL, text that doesn't start with a number and a value too large for long long all give 0,
// since from_chars then leaves v alone; "12ab" gives 12. A row or column out of range throws.
long long sqlRowInt(const SqlRows& rows, std::size_t row, std::size_t column) {
    const auto& value = rows.rows.at(row).at(column);
    long long v = 0;
    if (value) std::from_chars(value->data(), value->data() + value->size(), v);
    return v;
}

std::string sqlRowText(const SqlRows& rows, std::size_t row, std::size_t column) {
    const auto& value = rows.rows.at(row).at(column);
    return value ? *value : std::string();
}

// Turns ?1 into $1 by swapping the mark and letting the digits follow as they are: "a = ?12 AND b
// = '?1'" becomes "a = $12 AND b = '?1'". A question mark with no digit after it stays, as
// PostgreSQL has operators written with it.
std::string postgresParameters(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote != 0) {
            if (c == quote) quote = 0;  // a doubled quote closes and opens again
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            out += '$';
            continue;
        }
        out += c;
    }
    return out;
}

bool sqlServerSource(std::string_view source) {
    return isPostgresUri(source);
}

// For a file path this is always empty; trouble with a file shows only when it is opened.
std::string sqlSourceProblem(const std::string& source) {
    return isPostgresUri(source) ? postgresUriProblem(source) : "";
}

namespace {

SqlConnectionPtr openSqlite(const std::string& path, SqlAccess access, std::string& error) {
    const int flags = access == SqlAccess::ReadOnly
                          ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                          : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Owned before rc is looked at, because SQLite usually hands out a handle even when the open
    // fails, and its message is read from that handle.
    Database db(raw);
    if (rc != SQLITE_OK) {
        error =
            "cannot open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
        return nullptr;
    }
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(raw, 5000);
    return std::make_unique<SqliteConnection>(std::move(db), access == SqlAccess::ReadOnly);
}

SqlConnectionPtr openPostgres(const std::string& uri, SqlAccess access, std::string& error) {
    error = sqlSourceProblem(uri);
    if (!error.empty()) return nullptr;
    PgConnection conn = connectPostgres(uri, error);
    if (conn == nullptr) return nullptr;
    auto made = std::make_unique<PostgresConnection>(std::move(conn));
    // Behind a pooler the setting would stay on a server session that other clients then get;
    // the reads go in read-only transactions all the same (beginRead).
    if (access == SqlAccess::ReadOnly && !postgresPooler() &&
        !made->script("SET default_transaction_read_only = on")) {
        error = "cannot read the reports of " + uri + ": " + made->error;
        return nullptr;
    }
    return made;
}

}  // namespace

SqlConnectionPtr openSqlConnection(const std::string& source, SqlAccess access,
                                   std::string& error) {
    return isPostgresUri(source) ? openPostgres(source, access, error)
                                 : openSqlite(source, access, error);
}

bool sqlRun(SqlConnection& db, std::string_view sql, std::span<const SqlParam> params,
            SqlRows* out) {
    SqlStatement* s = db.statement(sql, params);
    return s != nullptr && s->run(params, out);
}

bool sqlRunEach(SqlConnection& db, std::string_view sql,
                const std::vector<std::vector<SqlParam>>& each, std::vector<SqlRows>* out) {
    if (each.empty()) {
        if (out != nullptr) out->clear();
        return true;
    }
    // The first run sets the width for all, so each run must have as many parameters. Three runs
    // of two become six values in a row, run i starting at i * 2.
    const std::size_t width = each.front().size();
    std::vector<SqlParam> flat;
    flat.reserve(width * each.size());
    for (const auto& run : each) flat.insert(flat.end(), run.begin(), run.end());
    if (width == 0) {
        // Runs without parameters: one at a time.
        if (out != nullptr) out->assign(each.size(), SqlRows{});
        for (std::size_t i = 0; i < each.size(); ++i) {
            if (!sqlRun(db, sql, {}, out != nullptr ? &(*out)[i] : nullptr)) return false;
        }
        return true;
    }
    return db.runEach(sql, flat, width, out);
}

bool sqlScript(SqlConnection& db, const char* sql) {
    return db.script(sql);
}

bool sqlTransaction(SqlConnection& db, const std::function<bool()>& work) {
    if (!db.script(db.dialect().beginWrite)) return false;
    // Work that returns false and a commit that fails both end in the rollback below.
    if (work() && db.commit()) return true;
    // The failure's own message is kept, not the rollback's.
    const std::string error = db.error, code = db.code;
    // A failed commit may have ended the transaction already, or left it open.
    if (db.inTransaction()) db.script("ROLLBACK");
    db.error = error;
    db.code = code;
    return false;
}

// True also when nothing was set: the dialect has no such setting, or a pooler is in use and
// staffRun takes over.
bool limitStaffSession(SqlConnection& db) {
    const char* session = db.dialect().staffSession;
    return session == nullptr || postgresPooler() || sqlScript(db, session);
}

bool staffRun(SqlConnection& db, std::string_view sql, std::initializer_list<SqlParam> params,
              SqlRows* out) {
    const char* local = db.dialect().staffLocal;
    if (local == nullptr || !postgresPooler()) return sqlRun(db, sql, params, out);
    // One transaction keeps the setting and the statement on the same server session. As it begins
    // its own, don't call this from inside sqlTransaction.
    return sqlTransaction(db, [&] { return sqlScript(db, local) && sqlRun(db, sql, params, out); });
}

}  // namespace collector
