// What the stored reports' summaries depend on besides the reports: the prefix table (each
// report's verdict and exit carrier), the operator's school aliases (the groups schools are
// counted in) and the time zone (the local days). Each is recorded with the summaries; when one
// differs at start, what depends on it is computed anew.
#pragma once

#include <string>

#include "prefix_table.h"
#include "school_name.h"
#include "sqlite_connection.h"
#include "verdict.h"

namespace collector {

struct StoreState {
    std::string prefixTable;  // the table's content hash, "none" without one
    std::string aliases;      // a hash of the alias map, "none" without one
    std::string timeZone;
};

StoreState currentState(const PrefixTable* prefixes, const SchoolAliases* aliases);

// The state the summaries were made with; empty members when not recorded.
StoreState storedState(sqlite3* db);
bool recordState(sqlite3* db, const StoreState& state);

// Inside the caller's transaction: every report's verdict, exit carrier, first name server,
// exit address and school name computed anew from its fields.
bool rediagnoseReports(SqliteConnection& db, const PrefixTable* prefixes,
                       const SchoolAliases* aliases, std::string& error);

// Inside the caller's transaction: every school name's group computed anew; groups left
// without a name are removed.
bool regroupSchools(sqlite3* db, const SchoolAliases* aliases, std::string& error);

}  // namespace collector
