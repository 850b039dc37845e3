// The reports database's schema and its versions: a fresh file gets the current schema, an
// older one is upgraded in place with its rows kept.
#pragma once

#include <string>

#include "sqlite_handles.h"

namespace collector {

// Version 0: the `reports` table alone, journal mode DELETE. Version 1: indexes on school and
// on receive time, WAL journal.
inline constexpr int kSchemaVersion = 1;

// Opens path for writing (creating it when missing), switches it to WAL and brings the schema
// to kSchemaVersion. On failure returns an empty handle with the reason in error.
Database openForWriting(const std::string& path, std::string& error);

// The database's size in bytes as SQLite counts it (pages in use or free, WAL included).
long long databaseBytes(sqlite3* db);

}  // namespace collector
