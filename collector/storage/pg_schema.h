// The reports database on PostgreSQL: connecting to it by a libpq connection URI, and its
// schema and versions. The tables are those of the SQLite schema (schema.h, version 3) in
// PostgreSQL's types; the versions count on their own, from 1.
#pragma once

#include <string>
#include <string_view>

#include "pg_handles.h"
#include "prefix_table.h"
#include "school_name.h"
#include "sql_connection.h"

namespace collector {

// Version 1: reports (the packed body beside the first SQLite schema's columns), report_facts,
// the lookup tables (unique by hash and digest, so that two collectors adding the same name
// keep one row), the summary tables and store_state.
// Version 2: staff_sessions and login_failures, the staff state collectors share.
// Version 3: report_facts.cause and an index of the failed reports (SQLite's version 4), the
// stored rows brought up to it from their bodies (facts_backfill.h).
// Version 4: staff_accounts and audit_log; the account a shared session belongs to.
// Version 5: school_totals, a row per school group for the school lists.
// Version 6: resolver_marks (SQLite's version 7). Version 7: the failed reports by name (8).
// Version 8: the day summaries by group (9).
// Version 9: name_budget, the budgets of new names per client.
// Version 10: the resolver summaries by resolver (12).
// Version 11: summary_deltas, what batches add for the folder (summary_deltas.h).
// Version 12: a school's resolver days by day (13).
inline constexpr int kPostgresSchemaVersion = 12;

// Whether --db names a PostgreSQL database (postgresql:// or postgres://) and not a file.
bool isPostgresUri(std::string_view db);

// Why the URI cannot be used as --db (it does not parse, or it holds a password, which
// anyone may read in the process list); empty when it can.
std::string postgresUriProblem(const std::string& uri);

// Connects (the password from passfile= or PGPASSFILE, as libpq looks it up); null with the
// reason in error.
PgConnection connectPostgres(const std::string& uri, std::string& error);

// Brings the schema to kPostgresSchemaVersion in one transaction, under an advisory lock so
// that collectors starting together apply each step once; refuses a newer version.
bool migratePostgres(SqlConnection& db, const PrefixTable* prefixes, const SchoolAliases* aliases,
                     std::string& error);

// The database's size in bytes (pg_database_size), -1 when it cannot be read.
long long postgresBytes(SqlConnection& db);

}  // namespace collector
