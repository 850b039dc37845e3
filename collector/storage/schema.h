// The reports database's schema and its versions: a fresh file gets the current schema, an
// older one is upgraded in place with its rows kept.
#pragma once

#include <string>

#include "prefix_table.h"
#include "sqlite_handles.h"

namespace collector {

// Version 0: the `reports` table alone, journal mode DELETE. Version 1: indexes on school and
// on receive time, WAL journal. Version 2: each report's diagnosis and the summary tables.
inline constexpr int kSchemaVersion = 2;

// Opens path for writing (creating it when missing), switches it to WAL and brings the schema
// to kSchemaVersion; diagnoses made with another prefix table than prefixes (null: none) are
// computed anew. On failure returns an empty handle with the reason in error.
Database openForWriting(const std::string& path, const PrefixTable* prefixes, std::string& error);

// The database file's size in bytes as SQLite counts it (pages in use or free; the
// write-ahead log is not included).
long long databaseBytes(sqlite3* db);

}  // namespace collector
