// Retention: the reports of local days older than the operator keeps go, oldest first, in
// bounded batches on the writer's thread between its commits, with their facts, and the
// summaries lose what they counted of them, so that they still equal a recount of the reports
// that stay. The lookup tables (names, name servers, exits) keep their rows.
#pragma once

#include <cstddef>
#include <string>

#include "sql_connection.h"

namespace collector {

// The first local day kept when reports are kept for days days: today's, days back.
std::string firstKeptDay(int days);

// Inside the caller's transaction: deletes the oldest reports whose local day is before
// firstKept, at most limit of them (a day of a school group and carrier that has more goes over
// several calls, its summary row counting the rest), and takes them off the summaries. deleted: how many went (0: none left). false on a failure, in db. On PostgreSQL
// another collector pruning at the same time makes this one delete nothing.
bool pruneReports(SqlConnection& db, const std::string& firstKept, std::size_t limit,
                  std::size_t& deleted);

}  // namespace collector
