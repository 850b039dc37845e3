// The reports database's schema and its versions: a fresh file gets the current schema, an
// older one is upgraded in place with its rows kept.
#pragma once

#include <string>

#include <memory>
#include "prefix_table.h"
#include "school_name.h"

#include "sqlite_connection.h"

namespace collector {

// Version 0: the `reports` table alone, journal mode DELETE. Version 1: indexes on school and
// on receive time, WAL journal. Version 2: each report's diagnosis and the summary tables.
// Version 3: each report stored once (its raw body packed, its fields read from it), with its
// verdict and the ids of its school name, name server and exit beside it; summaries by school
// group and local day, written once per batch. Version 4: a failed report's cause beside its
// verdict, and the first name server only where the probe asked it (every report's facts
// computed again from its body by the upgrade). Version 5: the staff accounts and the audit
// log (staff_accounts.h, audit_log.h).
// Version 6: a row per school group with its counts, flag window and sort columns
// (school_totals.h), which the school lists page through.
// Version 7: the marks on a resolver (resolver_marks.h). Version 8: the failed reports by name.
// Version 9: the day summaries by group.
// Version 10: the budgets of new names per client (name_budget.h).
// Version 11: the groups' keys by trigram (school_keys).
// Version 12: the resolver summaries by resolver. Version 13: a school's resolver days by day.
inline constexpr int kSchemaVersion = 13;

// Opens path for writing (creating it when missing), switches it to WAL and brings the schema
// to kSchemaVersion. Verdicts made with another prefix table than prefixes, groups made with
// other aliases, and local days of another time zone are computed anew (null: none). On
// failure returns null with the reason in error.
std::unique_ptr<SqliteConnection> openForWriting(const std::string& path,
                                                 const PrefixTable* prefixes,
                                                 const SchoolAliases* aliases, std::string& error);

// On an open database: when the prefix table, the aliases or the time zone differ from those
// the stored verdicts, groups and days were made with, computes them and the summaries anew in
// one transaction (as a start does). For taking up a new table while running.
bool recomputeIfChanged(SqliteConnection& db, const PrefixTable* prefixes,
                        const SchoolAliases* aliases, std::string& error);

// The bytes of the database file's pages in use (free pages, which SQLite reuses before the
// file grows, left out; the write-ahead log is not included).
long long databaseBytes(sqlite3* db);

}  // namespace collector
