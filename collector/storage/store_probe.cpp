#include "store_probe.h"

#include "pg_schema.h"
#include "postgres_connection.h"
#include "schema.h"

namespace collector {

namespace {

// Every table of the schema the collector writes must take reads, inserts, updates and deletes
// (the summaries are updated, the staff's sessions deleted): those that do not, by name. (One
// has_table_privilege of a list is true when any of them is held.)
constexpr const char* kUnwritableTables =
    "(SELECT string_agg(c.relname, ', ' ORDER BY c.relname) FROM pg_class c"
    " JOIN pg_namespace s ON s.oid = c.relnamespace"
    " WHERE s.nspname = current_schema() AND c.relkind IN ('r', 'p')"
    " AND NOT (has_table_privilege(c.oid, 'SELECT') AND has_table_privilege(c.oid, 'INSERT')"
    " AND has_table_privilege(c.oid, 'UPDATE') AND has_table_privilege(c.oid, 'DELETE')))";

// The server's side, then the schema's: whether the tables may be made (none yet) or written.
constexpr const char* kServerState =
    "SELECT pg_is_in_recovery(), current_setting('transaction_read_only'),"
    " to_regclass('schema_version') IS NOT NULL, current_schema(),"
    " has_schema_privilege(current_schema(), 'CREATE')";

std::string judgePostgres(SqlConnection& db) {
    SqlRows state;
    if (!sqlRun(db, kServerState, {}, &state) || state.rows.empty()) return kCannotCheck;
    if (sqlRowText(state, 0, 0) == "t") return "the database server is a standby (read-only)";
    if (sqlRowText(state, 0, 1) == "on")
        return "the database role's sessions are read-only (default_transaction_read_only)";
    const auto& schema = state.rows[0][3];
    if (sqlRowText(state, 0, 2) != "t") {
        if (!schema) return "the database role's search_path names no schema to make the tables in";
        if (sqlRowText(state, 0, 4) != "t")
            return "the database role may not make tables in schema " + *schema;
        return "";
    }
    SqlRows tables;
    if (!sqlRun(db,
                std::string("SELECT ") + kUnwritableTables +
                    ", (SELECT max(version) FROM schema_version)",
                {}, &tables) ||
        tables.rows.empty())
        return kCannotCheck;
    if (tables.rows[0][0]) return "the database role may not write " + *tables.rows[0][0];
    const long long version = sqlRowInt(tables, 0, 1);
    if (version > kPostgresSchemaVersion)
        return "the database's schema version " + std::to_string(version) +
               " is newer than this collector's (" + std::to_string(kPostgresSchemaVersion) + ")";
    return "";
}

// In a transaction of its own, rolled back, each statement held to limit.
std::string postgresWriteProblem(SqlConnection& db, std::chrono::milliseconds limit) {
    const std::string timeout = "SET LOCAL statement_timeout = " + std::to_string(limit.count());
    if (!sqlScript(db, "BEGIN")) return kCannotCheck;
    const std::string why = sqlScript(db, timeout.c_str()) ? judgePostgres(db) : kCannotCheck;
    const std::string error = db.error, code = db.code;
    if (db.inTransaction()) sqlScript(db, "ROLLBACK");
    db.error = error;
    db.code = code;
    return why;
}

std::string sqliteWriteProblem(SqlConnection& db) {
    SqlRows version, any;
    if (!sqlRun(db, "PRAGMA user_version", {}, &version) || version.rows.empty() ||
        !sqlRun(db, "SELECT 1 FROM reports LIMIT 1", {}, &any))
        return kCannotCheck;
    const long long found = sqlRowInt(version, 0, 0);
    if (found > kSchemaVersion)
        return "the database's schema version " + std::to_string(found) +
               " is newer than this collector's (" + std::to_string(kSchemaVersion) + ")";
    return "";
}

}  // namespace

std::string storeWriteProblem(SqlConnection& db, std::chrono::milliseconds limit) {
    return &db.dialect() == &kPostgresDialect ? postgresWriteProblem(db, limit)
                                              : sqliteWriteProblem(db);
}

}  // namespace collector
