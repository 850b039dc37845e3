// The few calls the stores' queries are written against, once for both engines (in the manner
// of PowerDNS's generic SQL backends): a connection that owns its handle and its prepared
// statements, a statement with positional parameters (?1, ?2 ... as SQLite writes them;
// PostgreSQL gets $1, $2 ...), its rows read back as text, integers or bytes, and a transaction
// around a piece of work. What the engines write differently is data (SqlDialect), one file per
// engine (sqlite_dialect.cpp, postgres_dialect.cpp); nothing above this folder writes SQL for
// one engine alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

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

// What one engine writes its own way. The statements are otherwise in the subset both take:
// INSERT ... ON CONFLICT ... DO UPDATE / DO NOTHING, RETURNING, CASE.
struct SqlDialect {
    const char* name;  // for messages
    // The start of a writing transaction (SQLite takes the write lock up front).
    const char* beginWrite;
    // A text column's bytes: open + column + close (substr then counts bytes, not characters).
    const char* bytesOpen;
    const char* bytesClose;
    // A text column's length in bytes: open + column + close.
    const char* lengthOpen;
    const char* lengthClose;
    // After ORDER BY text: bytewise order, as SQLite sorts, whatever the database's locale.
    const char* bytewise;
    // The position of the second argument in the first (0: not there): name + "(a, b)".
    const char* position;
    // The larger and the smaller of two values.
    const char* greatest;
    const char* least;
    // A column among a list of ids bound as one text: " " + inIds after the column, the text
    // written as idsOpen, the ids with commas, idsClose (a JSON array, or an array literal).
    const char* inIds;
    const char* idsOpen;
    const char* idsClose;
    // The lookup tables' rows found by hash and text (?1 hash, ?2 text) and added (?3 more);
    // the add returns the new id, or no row when another writer has just added it.
    const char* findGroup;
    const char* addGroup;
    const char* findName;
    const char* addName;
    const char* findResolver;
    const char* addResolver;
    const char* findExit;
    const char* addExit;
    // A report's row, which gives its id (?1 received, ?2 peer, ?3 packed body), and its
    // facts row (?1 id, ?2 name, ?3 verdict, ?4 carrier, ?5 name server, ?6 exit), each
    // report in its own two statements: one that fails is refused alone while the transaction
    // goes on. Where reportAndFacts is set instead (an engine whose failed statement ends the
    // transaction), both go in that one statement (the report's ?1-?3, then the facts' ?4-?8
    // from name on), a batch's runs in one pipeline, and any failure fails the batch.
    const char* reportRow;
    const char* factsRow;
    const char* reportAndFacts;
    // The staff's tables (accounts, the audit log), each made when missing: the store's upgrade
    // and the user command run the same text, whichever comes first (staff_tables.h).
    const char* staffTables;
    // Run on each connection of the staff's own threads, or null: a bound on each statement,
    // where a server in trouble could otherwise hold the thread. staffLocal sets the same for
    // one transaction, for when a pooler shares the server's session with other clients.
    const char* staffSession;
    const char* staffLocal;
    // The school groups whose key holds a text of three characters or more, through an index of
    // the keys' trigrams (?1 the text as the index's query, ?2 how many at most), or null where
    // the engine has none for such texts (a search then reads a bounded number of keys).
    const char* keyTrigrams;
    // Whether batches append their counts for a folder to add to the summary rows
    // (summary_deltas.h), where several writers would otherwise take turns on those rows;
    // false adds them in the batch's own transaction (one writer at a time anyway).
    bool foldsSummaries;
};

// A statement prepared on its connection, kept for the connection's life (or until reopen).
class SqlStatement {
  public:
    virtual ~SqlStatement() = default;
    // Runs once; its rows go to out when given.
    virtual bool run(std::span<const SqlParam> params, SqlRows* out) = 0;
    // Runs an insert once; id: the new row's, from the first column of its first row or, for a
    // statement that returns none, the row id the engine kept of it (SQLite, which then spares
    // the cost of RETURNING); nullopt when neither.
    virtual bool runForId(std::span<const SqlParam> params, std::optional<long long>& id) = 0;
};

// One connection of either engine, which owns its handle and its statements (they go before
// the handle). Not shared between threads.
class SqlConnection {
  public:
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;
    virtual ~SqlConnection() = default;

    const SqlDialect& dialect() const { return dialect_; }

    // The statement of this text, prepared now when new (types from params); null on failure.
    virtual SqlStatement* statement(std::string_view sql, std::span<const SqlParam> params) = 0;
    // Runs one statement once per run of width parameters (flat, in order), stopping at the
    // first failure; out (when given) gets each run's rows. PostgreSQL sends the runs in a
    // pipeline (one round trip per 256).
    virtual bool runEach(std::string_view sql, std::span<const SqlParam> flat, std::size_t width,
                         std::vector<SqlRows>* out) = 0;
    // Statements without parameters, separated by semicolons.
    virtual bool script(const char* sql) = 0;
    // COMMIT of an open transaction; false when it did not commit (PostgreSQL answers COMMIT
    // of a failed transaction with ROLLBACK).
    virtual bool commit() = 0;
    virtual bool inTransaction() = 0;

    // Whether the connection is up as far as is known without a round trip.
    virtual bool connected() { return true; }
    // Whether it is up, reading what the server may have sent meanwhile (its goodbye).
    virtual bool alive() { return connected(); }
    // Connects again (the statements of the old session dropped); whether it is up.
    virtual bool reopen() { return true; }

    // A job of reads: one snapshot, its statements held to limit (zero: none).
    virtual bool beginRead(std::chrono::milliseconds limit) = 0;
    virtual void endRead() = 0;

    // What the last failure was: the time limit of beginRead; no room on the disk; the server
    // out of reach or stopping (the connection then wants reopen).
    virtual bool timedOut() const = 0;
    virtual bool diskFull() const = 0;
    virtual bool unavailable() const { return false; }

    // The last failure: the engine's message, and PostgreSQL's SQLSTATE or SQLite's extended
    // result code as text.
    std::string error, code;

  protected:
    explicit SqlConnection(const SqlDialect& dialect) : dialect_(dialect) {}

  private:
    const SqlDialect& dialect_;
};

using SqlConnectionPtr = std::unique_ptr<SqlConnection>;

enum class SqlAccess {
    ReadWrite,
    // Only reads (a slip in a query can change nothing); SQLite opens the file read-only, so
    // it never checkpoints and, in WAL mode, never blocks the writer.
    ReadOnly,
};

// A connection to source: an SQLite file, or a PostgreSQL URI (pg_schema.h). Null with the
// reason in error.
SqlConnectionPtr openSqlConnection(const std::string& source, SqlAccess access, std::string& error);

// Whether source names a database server, whose absence is an outage rather than a fault.
bool sqlServerSource(std::string_view source);

// Why source cannot be used as the database (a server's address that does not parse, or that
// holds a password anyone may read in the process list); empty when it can.
std::string sqlSourceProblem(const std::string& source);

// The text with ?N written as $N (outside quoted strings and names), as PostgreSQL takes it.
std::string postgresParameters(std::string_view sql);

// Runs one statement (prepared and kept on first use); its rows go to out when given.
bool sqlRun(SqlConnection& db, std::string_view sql, std::span<const SqlParam> params = {},
            SqlRows* out = nullptr);
inline bool sqlRun(SqlConnection& db, std::string_view sql, std::initializer_list<SqlParam> params,
                   SqlRows* out = nullptr) {
    return sqlRun(db, sql, std::span<const SqlParam>(params.begin(), params.size()), out);
}

// Runs one statement once per set of parameters (all of one width). Meant for inside a
// transaction: outside one, PostgreSQL runs each round trip's runs as one implicit transaction
// (all or nothing), SQLite each run alone.
bool sqlRunEach(SqlConnection& db, std::string_view sql,
                const std::vector<std::vector<SqlParam>>& each,
                std::vector<SqlRows>* out = nullptr);

// Statements without parameters, separated by semicolons (schema changes).
bool sqlScript(SqlConnection& db, const char* sql);

// The staff threads' bound on their statements (the dialect's staffSession). Behind a
// transaction pooler a session setting would reach other clients' transactions, so none is set
// here and staffRun runs each statement in a transaction of its own that sets it.
bool limitStaffSession(SqlConnection& db);
bool staffRun(SqlConnection& db, std::string_view sql, std::initializer_list<SqlParam> params = {},
              SqlRows* out = nullptr);

// The dialect's BEGIN, work, COMMIT; ROLLBACK when work or the commit fails, keeping the
// failure's own message. true only once COMMIT has returned success.
bool sqlTransaction(SqlConnection& db, const std::function<bool()>& work);

}  // namespace collector
