// What tells whether the store can take reports, asked of the database itself: at start (a role
// that can only read is refused before it answers every report 500), by check-config, and by
// /healthz while running (a server that went away while no report arrived, a schema a newer
// collector has upgraded). Each check is one bounded query in a transaction it rolls back.
#pragma once

#include <chrono>
#include <string>

#include "sql_connection.h"

namespace collector {

// Why db cannot store reports (the server a standby, the role's sessions read-only, a table of
// the schema it may not write or, before there is one, no schema it may make its tables in; a
// schema newer than this collector), or "" when it can. On
// PostgreSQL each statement is held to limit; a failure to ask says so through db (error,
// unavailable(), timedOut()) and returns "cannot check the database".
std::string storeWriteProblem(SqlConnection& db, std::chrono::milliseconds limit);

// What storeWriteProblem gives when the question itself failed.
inline constexpr const char* kCannotCheck = "cannot check the database";

}  // namespace collector
