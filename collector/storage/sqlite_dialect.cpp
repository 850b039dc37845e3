// What SQLite writes its own way (sql_connection.h, SqlDialect).
#include "sqlite_connection.h"

namespace collector {

const SqlDialect kSqliteDialect = {
    .name = "SQLite",
    .beginWrite = "BEGIN IMMEDIATE",
    .bytesOpen = "CAST(",
    .bytesClose = " AS BLOB)",
    .lengthOpen = "length(CAST(",
    .lengthClose = " AS BLOB))",
    .bytewise = "",
    .position = "instr",
    .greatest = "max",
    .least = "min",
    .inIds = "IN (SELECT value FROM json_each(?))",
    .idsOpen = "[",
    .idsClose = "]",
    // One writer: a row not found is added without a conflict to resolve.
    .findGroup = "SELECT id FROM school_groups WHERE hash = ?1 AND key = ?2",
    .addGroup = "INSERT INTO school_groups (hash, key, display) VALUES (?1, ?2, ?3) RETURNING id",
    .findName = "SELECT id, group_id FROM school_names WHERE hash = ?1 AND name = ?2",
    .addName =
        "INSERT INTO school_names (hash, name, group_id) VALUES (?1, ?2, ?3)"
        " RETURNING id, group_id",
    .findResolver = "SELECT id FROM resolvers WHERE hash = ?1 AND address = ?2",
    .addResolver = "INSERT INTO resolvers (hash, address) VALUES (?1, ?2) RETURNING id",
    .findExit = "SELECT id FROM exits WHERE address = ?1",
    .addExit = "INSERT INTO exits (address) VALUES (?1) RETURNING id",
    // The columns the first versions filled stay '' (reports.school and the rest): the packed
    // body holds them once.
    .reportRow =
        "INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
        " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body, body)"
        " VALUES (?1, ?2, '', '', '', '', '', '', '', '', '', ?3)",
    .factsRow = "INSERT INTO report_facts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    .reportAndFacts = nullptr,
    .staffTables =
        "CREATE TABLE IF NOT EXISTS staff_accounts (name TEXT PRIMARY KEY, role TEXT NOT NULL,"
        " password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0,"
        " version INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL,"
        " scope TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE IF NOT EXISTS audit_log (id INTEGER PRIMARY KEY, at TEXT NOT NULL,"
        " account TEXT NOT NULL, client TEXT NOT NULL, action TEXT NOT NULL,"
        " detail TEXT NOT NULL, count INTEGER NOT NULL DEFAULT 1, bucket TEXT);"
        "CREATE UNIQUE INDEX IF NOT EXISTS audit_log_bucket ON audit_log (bucket);"
        "CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at);",
    // Another writer holds the lock for a moment at most; the connection waits for it.
    .staffSession = nullptr,
    .staffLocal = nullptr,
    .keyTrigrams = "SELECT rowid FROM school_keys WHERE school_keys MATCH ?1 ORDER BY rowid LIMIT ?2",
    .foldsSummaries = false,
};

}  // namespace collector
