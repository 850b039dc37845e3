// The staff pages and their CSV tables, rendered from one read-only connection. Each takes
// the request's decoded query and what the collector was configured with, and gives the whole
// reply. One file per page: admin_pages_overview.cpp, _school, _resolver, _report, _login.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "filter_query.h"
#include "flag_rule.h"
#include "http_message.h"
#include "public_resolvers.h"
#include "sql_connection.h"

namespace collector {

using Query = std::map<std::string, std::string>;

inline constexpr long long kRowsPerPage = 50;

struct PageContext {
    FlagRule rule;
    const PublicResolvers* publicResolvers = nullptr;  // null: none named
    std::string today;                                 // local day, the chart's last
    // The mark forms' token (admin_auth.h) and the page's own address they return to; no
    // token, no forms.
    std::string formToken;
    std::string target;
    // The schools the account may see (filter_query.h); every filter of the page holds it.
    GroupScope scope;
};

HttpResponse overviewPage(SqlConnection& db, const Query& query, const PageContext& context);
HttpResponse dailyCSV(SqlConnection& db, const Query& query, const PageContext& context);
HttpResponse schoolPage(SqlConnection& db, const Query& query, const PageContext& context);
// One name server address across every school that used it.
HttpResponse resolverPage(SqlConnection& db, const Query& query, const PageContext& context);
HttpResponse reportPage(SqlConnection& db, const Query& query, const PageContext& context);
HttpResponse reportCSV(SqlConnection& db, const Query& query, const PageContext& context);
// The report's request body exactly as it arrived, as plain text.
HttpResponse reportRawBody(SqlConnection& db, const Query& query, const PageContext& context);

// The audit log, for admins: newest first, filtered by account, action and local days.
HttpResponse auditPage(SqlConnection& db, const Query& query, const PageContext& context);
HttpResponse auditCSV(SqlConnection& db, const Query& query, const PageContext& context);

// error: shown above the form (plain text); back: the staff page the login returns to.
HttpResponse loginPage(int status, const std::string& error, const std::string& back = "/admin/");
// A page that says one thing (a refusal, a fault); loggedIn adds the way back to the overview.
HttpResponse messagePage(int status, const std::string& title, const std::string& message,
                         bool loggedIn);

}  // namespace collector
