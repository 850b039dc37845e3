/*
 * Runs statements on whichever handle of SqlDb is set, with the SQLite handle tested first. A
 * statement is looked up by its text in the connection's map or prepared there, then gets its
 * parameters, and its results are turned into the same SqlRows for both engines. Repeated runs
 * loop over one statement on SQLite and go through libpq's pipeline on PostgreSQL. Each failure is
 * copied into db.error and db.code at once, because later calls on the handle replace the engine's
 * own message.
 */
#include "sql_db.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "pg_handles.h"

namespace collector {

namespace {

// The types libpq is told, so that texts and bytes go in binary form (their bytes as they are,
// no terminating zero needed) and integers as decimal text.
constexpr Oid kInt8 = 20, kText = 25, kBytea = 17;

void sqliteFailed(SqlDb& db) {
    db.error = sqlite3_errmsg(db.sqlite);
    db.code = std::to_string(sqlite3_extended_errcode(db.sqlite));
}

// Takes null for r when a call failed without giving a result. The result's message is preferred,
// and the connection's stands in when that is empty. The code stays empty when no SQLSTATE came,
// as when the connection is lost.
void pgFailed(SqlDb& db, const PGresult* r) {
    const char* message = r != nullptr ? PQresultErrorMessage(r) : "";
    db.error = message != nullptr && *message != '\0' ? message : PQerrorMessage(db.pg);
    while (!db.error.empty() && db.error.back() == '\n') db.error.pop_back();
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    db.code = state != nullptr ? state : "";
}

// The returned handle stays owned by the map, so callers reset it after use and never finalize it.
sqlite3_stmt* sqliteStatement(SqlDb& db, std::string_view sql) {
    auto found = db.sqliteStatements.find(std::string(sql));
    if (found != db.sqliteStatements.end()) return found->second.get();
    Statement s = prepare(db.sqlite, sql, SQLITE_PREPARE_PERSISTENT);
    if (!s) {
        sqliteFailed(db);
        return nullptr;
    }
    // Taken before the move, which leaves s empty.
    sqlite3_stmt* raw = s.get();
    db.sqliteStatements.emplace(std::string(sql), std::move(s));
    return raw;
}

// Binds, steps to the end and resets, so the kept statement is ready for its next run. Rows are
// appended to out, which isn't cleared here; after a failure midway it still holds the rows read
// so far.
bool sqliteRun(SqlDb& db, sqlite3_stmt* s, std::span<const SqlParam> params, SqlRows* out) {
    int rc = SQLITE_OK;
    for (std::size_t i = 0; rc == SQLITE_OK && i < params.size(); ++i) {
        // SQLite counts parameters from 1, so params[0] fills ?1.
        const int at = static_cast<int>(i + 1);
        const SqlParam& p = params[i];
        switch (p.kind) {
            case SqlParam::Kind::Null:
                rc = sqlite3_bind_null(s, at);
                break;
            case SqlParam::Kind::Int:
                rc = sqlite3_bind_int64(s, at, p.number);
                break;
            case SqlParam::Kind::Text:
                rc = bindText(s, at, p.bytes);
                break;
            case SqlParam::Kind::Blob:
                // SQLITE_STATIC makes SQLite read the caller's bytes in place, which is why they
                // must stay valid until stepping is over.
                rc = sqlite3_bind_blob64(s, at, p.bytes.data(), p.bytes.size(), SQLITE_STATIC);
                break;
        }
    }
    // After a failed bind nothing is stepped, and rc keeps the bind's error for the check below.
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (out == nullptr) continue;
            auto& row = out->rows.emplace_back();
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                if (sqlite3_column_type(s, c) == SQLITE_NULL)
                    row.emplace_back();
                else
                    row.emplace_back(std::string(columnText(s, c)));
            }
        }
    }
    const bool ok = rc == SQLITE_DONE;
    // The message is read before the reset, which is itself a call on the connection and could
    // change it.
    if (!ok) sqliteFailed(db);
    resetStatement(s);
    return ok;
}

// The statement's name on this connection, prepared now when new; types from params.
const std::string* pgStatement(SqlDb& db, std::string_view sql, std::span<const SqlParam> params) {
    auto found = db.pgStatements.find(std::string(sql));
    if (found != db.pgStatements.end()) return &found->second;
    // Type 0 lets the server infer the type, which is what a null parameter gets. The types are
    // fixed by the first call with this text: later calls reuse the prepared statement whatever
    // kinds they pass, so a given position should keep one kind from call to call.
    std::vector<Oid> types(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam::Kind k = params[i].kind;
        types[i] = k == SqlParam::Kind::Int    ? kInt8
                   : k == SqlParam::Kind::Text ? kText
                   : k == SqlParam::Kind::Blob ? kBytea
                                               : 0;
    }
    // Names unique in the process: another SqlDb on the same connection never meets them.
    static std::atomic<unsigned long long> counter{0};
    // Gives nc1, nc2 and so on; the atomic counter keeps names distinct across threads too.
    std::string name = "nc" + std::to_string(++counter);
    PgResult r(PQprepare(db.pg, name.c_str(), postgresParameters(sql).c_str(),
                         static_cast<int>(params.size()), types.data()));
    if (!resultOk(r.get())) {
        pgFailed(db, r.get());
        return nullptr;
    }
    // Rehashing an unordered_map doesn't move its elements, so the pointer outlives later
    // additions.
    return &db.pgStatements.emplace(std::string(sql), std::move(name)).first->second;
}

// libpq's view of one run's parameters; numbers keeps the decimal texts alive.
struct PgParams {
    // values points into these strings, so the vector must not be resized or copied elsewhere
    // between filling it and sending.
    std::vector<std::string> numbers;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
};

// Refills all four arrays from scratch, so one PgParams can serve run after run. A null parameter
// keeps its null pointer, which libpq sends as SQL NULL.
void pgParams(std::span<const SqlParam> params, PgParams& out) {
    out.numbers.assign(params.size(), std::string());
    out.values.assign(params.size(), nullptr);
    out.lengths.assign(params.size(), 0);
    // Format 1 is binary, used for texts and bytes with their explicit length. Integers switch to
    // 0, text, where libpq ignores the length and reads up to the terminating zero: 42 goes out as
    // "42".
    out.formats.assign(params.size(), 1);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam& p = params[i];
        if (p.kind == SqlParam::Kind::Int) {
            out.numbers[i] = std::to_string(p.number);
            out.values[i] = out.numbers[i].c_str();
            out.formats[i] = 0;
        } else if (p.kind != SqlParam::Kind::Null) {
            // A zero-length value must still not be null.
            out.values[i] = p.bytes.data() != nullptr ? p.bytes.data() : "";
            out.lengths[i] = static_cast<int>(p.bytes.size());
        }
    }
}

void pgRows(const PGresult* r, SqlRows& out) {
    const int columns = PQnfields(r);
    for (int i = 0; i < PQntuples(r); ++i) {
        auto& row = out.rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(r, i, c)) {
                row.emplace_back();
                continue;
            }
            const char* value = PQgetvalue(r, i, c);
            // Results are requested in text format, so a bytea value arrives escaped and has to be
            // decoded: \x4142 becomes the two bytes AB. Other types are already the text wanted.
            if (PQftype(r, c) != kBytea) {
                row.emplace_back(
                    std::string(value, static_cast<std::size_t>(PQgetlength(r, i, c))));
                continue;
            }
            std::size_t length = 0;
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
            row.emplace_back(bytes != nullptr
                                 ? std::string(reinterpret_cast<const char*>(bytes), length)
                                 : std::string());
            // The buffer was allocated by libpq and must be released by libpq's own function.
            PQfreemem(bytes);
        }
    }
}

// The final 0 in the call asks for text results, which pgRows relies on.
bool pgRun(SqlDb& db, const std::string& name, std::span<const SqlParam> params, SqlRows* out) {
    PgParams p;
    pgParams(params, p);
    PgResult r(PQexecPrepared(db.pg, name.c_str(), static_cast<int>(params.size()), p.values.data(),
                              p.lengths.data(), p.formats.data(), 0));
    if (!resultOk(r.get())) {
        pgFailed(db, r.get());
        return false;
    }
    if (out != nullptr) pgRows(r.get(), *out);
    return true;
}

// Runs per round trip. The server's results (a row or none each) for one chunk fit in any
// socket buffer, so the server never blocks on writing them while the client still sends, which
// would stall both on a blocking connection.
constexpr std::size_t kPipelineChunk = 256;

// Sends a chunk of runs and a sync, then reads the chunk's results in order. After a failure
// the server skips the rest up to the sync; their results are read and dropped.
bool pgChunk(SqlDb& db, const std::string& name, const std::vector<std::vector<SqlParam>>& each,
             std::size_t from, std::size_t to, std::vector<SqlRows>* out) {
    bool sent = true;
    // Counts the runs actually handed to libpq, so the reading loop below waits for no others.
    std::size_t queued = from;
    PgParams p;
    for (; queued < to; ++queued) {
        const auto& params = each[queued];
        // p can be reused at once, since libpq copies the parameters into its send buffer before
        // the call returns.
        pgParams(params, p);
        if (PQsendQueryPrepared(db.pg, name.c_str(), static_cast<int>(params.size()),
                                p.values.data(), p.lengths.data(), p.formats.data(), 0) != 1) {
            sent = false;
            break;
        }
    }
    if (sent) sent = PQpipelineSync(db.pg) == 1;
    if (!sent) pgFailed(db, nullptr);
    bool ok = sent;
    // Each run's result ends with a null; the sync's result ends the chunk.
    for (std::size_t i = from; i < queued; ++i) {
        for (;;) {
            PgResult r(PQgetResult(db.pg));
            if (r == nullptr) break;
            // Goes on reading instead of leaving the loop: the null that ends this run's results
            // must be consumed, or the next run would read it as its own. The first failure's
            // message is kept because later results are dropped unread.
            if (!ok || PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) continue;
            if (!resultOk(r.get())) {
                pgFailed(db, r.get());
                ok = false;
                continue;
            }
            if (out != nullptr) pgRows(r.get(), (*out)[i]);
        }
    }
    // The sync's result must be taken off the connection too, as pipeline mode can't be left while
    // results are pending. A null here means nothing more is coming, and ends the wait.
    if (sent) {
        for (;;) {
            PgResult r(PQgetResult(db.pg));
            if (r == nullptr || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
        }
    }
    return ok;
}

// A sync inside an explicit transaction does not end it: the chunks share the caller's.
bool pgRunEach(SqlDb& db, const std::string& name, const std::vector<std::vector<SqlParam>>& each,
               std::vector<SqlRows>* out) {
    if (PQenterPipelineMode(db.pg) != 1) {
        pgFailed(db, nullptr);
        return false;
    }
    bool ok = true;
    // 600 runs go out as chunks of 256, 256 and 88, so three round trips. A failed chunk stops the
    // loop, and later ones are never sent.
    for (std::size_t from = 0; ok && from < each.size(); from += kPipelineChunk)
        ok = pgChunk(db, name, each, from, std::min(each.size(), from + kPipelineChunk), out);
    if (PQexitPipelineMode(db.pg) != 1) {
        // A chunk's earlier failure explains more than the failed exit, so its message isn't
        // overwritten.
        if (ok) pgFailed(db, nullptr);
        ok = false;
    }
    return ok;
}

}  // namespace

// Reads the decimal text both engines' rows hold. Null or unreadable text gives 0, and an index
// out of range throws.
long long sqlRowInt(const SqlRows& rows, std::size_t row, std::size_t column) {
    const auto& value = rows.rows.at(row).at(column);
    long long v = 0;
    if (value) std::from_chars(value->data(), value->data() + value->size(), v);
    return v;
}

// Returns a copy, so the text stays valid after rows is gone; null turns into an empty string.
std::string sqlRowText(const SqlRows& rows, std::size_t row, std::size_t column) {
    const auto& value = rows.rows.at(row).at(column);
    return value ? *value : std::string();
}

// The digits after the ? are copied by the following turns, so ?12 becomes $12 and the length
// never changes. Inside quotes, single or double, a ? is left as it is.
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

bool sqlRun(SqlDb& db, std::string_view sql, std::span<const SqlParam> params, SqlRows* out) {
    if (db.sqlite != nullptr) {
        sqlite3_stmt* s = sqliteStatement(db, sql);
        return s != nullptr && sqliteRun(db, s, params, out);
    }
    const std::string* name = pgStatement(db, sql, params);
    return name != nullptr && pgRun(db, *name, params, out);
}

bool sqlRunEach(SqlDb& db, std::string_view sql, const std::vector<std::vector<SqlParam>>& each,
                std::vector<SqlRows>* out) {
    // Sized before anything runs, because both engines store run i's rows at index i. Earlier
    // contents are replaced, and with no sets out ends up empty.
    if (out != nullptr) out->assign(each.size(), SqlRows{});
    if (each.empty()) return true;
    if (db.sqlite != nullptr) {
        sqlite3_stmt* s = sqliteStatement(db, sql);
        if (s == nullptr) return false;
        for (std::size_t i = 0; i < each.size(); ++i) {
            if (!sqliteRun(db, s, each[i], out != nullptr ? &(*out)[i] : nullptr)) return false;
        }
        return true;
    }
    // The first set decides the parameter types for all of them, so the sets should agree in width
    // and in the kind at each position.
    const std::string* name = pgStatement(db, sql, each.front());
    return name != nullptr && pgRunEach(db, *name, each, out);
}

bool sqlScript(SqlDb& db, const char* sql) {
    if (db.sqlite != nullptr) {
        if (exec(db.sqlite, sql)) return true;
        sqliteFailed(db);
        return false;
    }
    // PQexec takes several statements in one string and returns the last one's result, or the
    // error at which it stopped.
    PgResult r(PQexec(db.pg, sql));
    if (resultOk(r.get())) return true;
    pgFailed(db, r.get());
    return false;
}

// When BEGIN fails, work isn't called and nothing is rolled back. Since BEGIN is issued here,
// calls must not be nested on one connection.
bool sqlTransaction(SqlDb& db, const std::function<bool()>& work) {
    if (!sqlScript(db, db.sqlite != nullptr ? "BEGIN IMMEDIATE" : "BEGIN")) return false;
    if (work()) {
        if (db.sqlite != nullptr) {
            if (sqlScript(db, "COMMIT")) return true;
        } else {
            // A transaction that failed earlier answers COMMIT with ROLLBACK, not an error.
            PgResult r(PQexec(db.pg, "COMMIT"));
            // The command tag tells the two outcomes apart: ROLLBACK also arrives as a successful
            // result.
            if (resultOk(r.get()) && std::string_view(PQcmdStatus(r.get())) == "COMMIT")
                return true;
            pgFailed(db, r.get());
            // In that case neither the result nor the connection carries an error text, so one is
            // supplied.
            if (db.error.empty()) db.error = "the transaction was rolled back";
        }
    }
    // The failure's own message is kept, not the rollback's.
    const std::string error = db.error, code = db.code;
    // Autocommit is 0 in SQLite while a transaction is open. A COMMIT that PostgreSQL answered
    // with ROLLBACK leaves the connection idle, so no second ROLLBACK is sent.
    const bool open = db.sqlite != nullptr ? sqlite3_get_autocommit(db.sqlite) == 0
                                           : PQtransactionStatus(db.pg) != PQTRANS_IDLE;
    if (open) sqlScript(db, "ROLLBACK");
    db.error = error;
    db.code = code;
    return false;
}

}  // namespace collector
