// The staff pages and their CSV tables, rendered from one read-only connection. Each takes
// the request's decoded query and gives the whole reply.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../server/http_message.h"
#include "sqlite_handles.h"

namespace collector {

using Query = std::map<std::string, std::string>;

inline constexpr long long kRowsPerPage = 50;

// today: "YYYY-MM-DD" in UTC, the chart's last day.
HttpResponse overviewPage(sqlite3* db, const Query& query, const std::string& today);
HttpResponse schoolsCSV(sqlite3* db, const Query& query);
HttpResponse dailyCSV(sqlite3* db, const std::string& today);
HttpResponse schoolPage(sqlite3* db, const Query& query);
HttpResponse schoolReportsCSV(sqlite3* db, const Query& query);
HttpResponse schoolDnsCSV(sqlite3* db, const Query& query);
HttpResponse reportPage(sqlite3* db, const Query& query);
HttpResponse reportCSV(sqlite3* db, const Query& query);
// The report's request body exactly as it arrived, as plain text.
HttpResponse reportRawBody(sqlite3* db, const Query& query);

// error: shown above the form (plain text).
HttpResponse loginPage(int status, const std::string& error);
// A page that says one thing (a refusal, a fault); loggedIn adds the way back to the overview.
HttpResponse messagePage(int status, const std::string& title, const std::string& message,
                         bool loggedIn);

// The 30 days ending with today, oldest first.
std::vector<std::string> lastDays(const std::string& today, int count);

}  // namespace collector
