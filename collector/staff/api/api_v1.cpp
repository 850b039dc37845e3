#include "api_v1.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "admin_queries.h"
#include "api_params.h"
#include "filter_query.h"
#include "local_time.h"
#include "staff_accounts.h"
#include "sql_connection.h"
#include "query_text.h"
#include "report_json.h"
#include "sql_connection.h"
#include "resolver_marks.h"
#include "school_cursor.h"

namespace collector {

namespace {

using Query = std::map<std::string, std::string>;

constexpr long long kDefaultRows = 100;
constexpr long long kMaxRows = 1000;
// The deepest offset a school list takes (then next_cursor): the rows it skips are read.
constexpr long long kMaxOffset = 10000;
// A page of reports ends before this many bytes of JSON (then "next" goes on from there), so
// that a page of long reports stays small.
constexpr std::size_t kMaxReportPageBytes = 4 << 20;

HttpResponse jsonResponse(int status, const Json& body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = jsonText(body);
    return r;
}

HttpResponse jsonError(int status, const std::string& message) {
    return jsonResponse(status, Json{{"error", message}});
}

// What a request of an account limited to some schools gets for a record out of its scope, the
// same as for one that does not exist.
HttpResponse notInScope() {
    return jsonError(403, "no such record, or not one this account may see");
}

// RFC 6750: no token, a challenge alone; a token that is not valid, invalid_token.
HttpResponse unauthorized(bool tokenGiven) {
    HttpResponse r =
        jsonError(401, tokenGiven ? "the token is not valid" : "a bearer token is needed");
    r.headers.emplace_back("WWW-Authenticate",
                           tokenGiven ? "Bearer realm=\"netcheck\", error=\"invalid_token\""
                                      : "Bearer realm=\"netcheck\"");
    return r;
}

Json verdictsJson(const VerdictCounts& counts) {
    return Json{
        {"ok", counts[0]}, {"mismatch", counts[1]}, {"failed", counts[2]}, {"unknown", counts[3]}};
}

Json ruleJson(const FlagRule& rule) {
    return Json{{"window_days", rule.windowDays},
                {"min_mismatches", rule.minMismatches},
                {"min_share", rule.minShare}};
}

Json windowJson(long long reports, const VerdictCounts& verdicts) {
    return Json{{"reports", reports}, {"verdicts", verdictsJson(verdicts)}};
}

// A resolver's current mark at a school, or null.
Json markJson(const ResolverMark* m) {
    if (m == nullptr) return nullptr;
    return Json{{"state", markStateName(m->state)},
                {"note", m->note},
                {"account", m->account},
                {"at", timeJson(m->at)}};
}

Json resolverJson(const ResolverRow& r, const ResolverMark* mark) {
    return Json{{"server", r.server},
                {"mark", markJson(mark)},
                {"reports", r.reports},
                {"verdicts", verdictsJson(r.verdicts)},
                {"window", windowJson(r.windowReports, r.windowVerdicts)},
                {"state", stateCode(r.state)},
                {"window_cause", causeCode(r.windowCause)},
                {"last_at", timeJson(r.lastAt)}};
}

Json schoolJson(const SchoolRow& s) {
    Json j{{"key", s.key},
           {"name", s.school},
           {"reports", s.reports},
           {"last_at", timeJson(s.lastAt)},
           {"verdicts", verdictsJson(s.verdicts)},
           {"exits", s.exits},
           {"window", windowJson(s.windowReports, s.windowVerdicts)},
           {"state", stateCode(s.state)},
           {"flagged_resolvers", s.flaggedResolvers},
           {"names", s.names},
           {"newest_report", s.newestReport},
           // A list gives the first KiB of a long key and name; /school?report= has them whole.
           {"cut", s.cut}};
    return j;
}

// A request's parameters, read and checked before it waits for a reader.
struct Call {
    Query query;
    ReportFilter filter;
    FlagRule rule;
    long long offset = 0;
    long long limit = kDefaultRows;
    long long after = 0;
    long long before = 0;
    long long report = 0;
    SchoolSort sort;
    SchoolCursor cursor;  // the schools list's keyset cursor, when given
    std::string key;      // of a school, or its name
    std::string address;
};

using Endpoint = HttpResponse (*)(SqlConnection& db, const Call& call);
// Reads an endpoint's own parameters into call; false with error when one is bad.
using ParamReader = bool (*)(Call& call, std::string& error);

bool schoolsParams(Call& call, std::string& error) {
    if (!countParam(call.query, "offset", 0, 1LL << 40, call.offset, error)) return false;
    // An offset reads the rows before it: deeper pages go on by cursor.
    if (call.offset > kMaxOffset) {
        error = "offset is at most " + std::to_string(kMaxOffset) + "; go on with next_cursor";
        return false;
    }
    if (!countParam(call.query, "limit", 1, kMaxRows, call.limit, error) ||
        !sortParam(call.query, call.sort, error))
        return false;
    if (call.query.count("cursor") == 0) return true;
    if (call.query.count("offset") > 0) {
        error = "give cursor or offset, not both";
        return false;
    }
    if (!parseCursor(getParam(call.query, "cursor"), call.cursor)) {
        error = "cursor is not one this list gave";
        return false;
    }
    return true;
}

bool schoolParams(Call& call, std::string& error) {
    if (call.query.count("report") > 0)
        return countParam(call.query, "report", 1, 1LL << 53, call.report, error);
    call.key =
        call.query.count("key") > 0 ? getParam(call.query, "key") : getParam(call.query, "name");
    if (call.key.empty()) error = "key, name or report is needed";
    return !call.key.empty();
}

bool reportsParams(Call& call, std::string& error) {
    return countParam(call.query, "after", 0, 1LL << 62, call.after, error) &&
           countParam(call.query, "limit", 1, kMaxRows, call.limit, error);
}

// after=ID (or before=ID) a group id of the resolver's next_after (previous_before).
bool resolverParams(Call& call, std::string& error) {
    if (!addressParam(call.query, call.address, error) ||
        !countParam(call.query, "limit", 1, kMaxRows, call.limit, error) ||
        !countParam(call.query, "after", 0, 1LL << 62, call.after, error) ||
        !countParam(call.query, "before", 0, 1LL << 62, call.before, error))
        return false;
    if (call.after > 0 && call.before > 0) {
        error = "give after or before, not both";
        return false;
    }
    return true;
}

HttpResponse schools(SqlConnection& db, const Call& call) {
    const long long offset = call.offset;
    SchoolPage page;
    // After a cursor the page is found through the sort's index however deep it is.
    const bool read =
        call.cursor.set
            ? querySchoolsAfter(db, call.filter, call.sort, call.cursor, call.limit, true, page)
            : querySchools(db, call.filter, call.rule, call.sort, offset, call.limit, page);
    if (!read) return jsonError(500, "the database cannot be read");
    Json rows = Json::array();
    for (const SchoolRow& s : page.rows) rows.push_back(schoolJson(s));
    const bool full = static_cast<long long>(page.rows.size()) == call.limit;
    const bool more = full || page.scanStopped;
    const long long next = offset + static_cast<long long>(page.rows.size());
    const bool counted = page.total >= 0;
    // A filtered list is not counted whole, and is in the order of the sort's all-time values.
    Json j{{"total", counted ? Json(page.total) : Json(nullptr)},
           {"flag_rule", ruleJson(call.rule)},
           {"order", "all_time"},
           {"scan_stopped", page.scanStopped},
           {"search_cut", page.searchCut},
           {"next_cursor", more ? Json(cursorText(page.next)) : Json(nullptr)},
           {"schools", std::move(rows)}};
    if (!call.cursor.set) {
        j["offset"] = offset;
        j["next_offset"] = (counted ? next < page.total : full) ? Json(next) : Json(nullptr);
    }
    return jsonResponse(200, j);
}

HttpResponse school(SqlConnection& db, const Call& call) {
    const std::optional<std::string> key =
        call.report > 0 ? querySchoolOfReport(db, call.report) : call.key;
    const std::optional<SchoolRow> row =
        key ? querySchool(db, *key, call.filter, call.rule) : std::nullopt;
    if (!row) return call.filter.scope.all ? jsonError(404, "no such school") : notInScope();
    std::vector<ResolverRow> servers;
    std::vector<ResolverMark> marks;
    if (!querySchoolDNS(db, row->key, call.filter, call.rule, -1, kWholeFields, servers) ||
        !readMarks(db, row->key, "", marks))
        return jsonError(500, "the database cannot be read");
    Json resolvers = Json::array();
    for (const ResolverRow& r : servers)
        resolvers.push_back(resolverJson(r, findMark(marks, row->key, r.server)));
    Json j = schoolJson(*row);
    j["flag_rule"] = ruleJson(call.rule);
    j["resolvers"] = std::move(resolvers);
    return jsonResponse(200, j);
}

HttpResponse reports(SqlConnection& db, const Call& call) {
    const long long after = call.after;
    const long long limit = call.limit;
    std::string rows = "[";
    long long taken = 0;
    long long last = after;
    bool more = false;
    // One row past the page tells whether there is another page.
    const bool read = forEachReport(db, call.filter, after, limit + 1, [&](const ReportRow& r) {
        if (taken == limit || rows.size() >= kMaxReportPageBytes) {
            more = true;
            return false;
        }
        if (taken++ > 0) rows += ',';
        rows += jsonText(reportJson(r));
        last = r.id;
        return true;
    });
    if (!read) return jsonError(500, "the database cannot be read");
    rows += ']';
    // The rows are JSON already: the reply is put together around them rather than parsed again.
    HttpResponse r;
    r.contentType = "application/json";
    r.body = "{\"reports\":" + rows + ",\"next\":" + (more ? std::to_string(last) : "null") + "}";
    return r;
}

HttpResponse resolver(SqlConnection& db, const Call& call) {
    ResolverPage page;
    std::vector<ResolverMark> marks;
    const IdPlace at = call.before > 0 ? IdPlace{call.before, true}
                                             : IdPlace{call.after, false};
    if (!queryResolver(db, call.address, call.filter, call.rule, at, call.limit, page) ||
        !readMarks(db, "", call.address, marks))
        return jsonError(500, "the database cannot be read");
    if (page.schoolCount == 0)
        return call.filter.scope.all ? jsonError(404, "no school names this resolver")
                                     : notInScope();
    Json schools = Json::array();
    for (const ResolverSchoolRow& s : page.schools)
        schools.push_back(Json{{"key", s.key},
                               {"name", s.school},
                               {"reports", s.reports},
                               {"verdicts", verdictsJson(s.verdicts)},
                               {"window", windowJson(s.windowReports, s.windowVerdicts)},
                               {"state", stateCode(s.state)},
                               {"window_cause", causeCode(s.windowCause)},
                               {"last_at", timeJson(s.lastAt)},
                               {"mark", markJson(findMark(marks, s.key, page.address))}});
    const ResolverState state =
        judgeResolver(call.rule, page.window, resolverKind(call.rule, page.address));
    return jsonResponse(200, Json{{"address", page.address},
                                  {"reports", page.reports},
                                  {"verdicts", verdictsJson(page.verdicts)},
                                  {"window", windowJson(page.windowReports, page.windowVerdicts)},
                                  {"state", stateCode(state)},
                                  {"window_cause", causeCode(dominantCause(page.window))},
                                  {"flag_rule", ruleJson(call.rule)},
                                  {"total_schools", page.schoolCount},
                                  {"next_after", page.next ? Json(page.next) : Json(nullptr)},
                                  {"previous_before",
                                   page.previous ? Json(page.previous) : Json(nullptr)},
                                  {"schools", std::move(schools)}});
}

struct EndpointRoute {
    const char* path;
    ParamReader params;
    Endpoint run;
};

constexpr EndpointRoute kEndpoints[] = {
    {"/api/v1/schools", schoolsParams, schools},
    {"/api/v1/school", schoolParams, school},
    {"/api/v1/reports", reportsParams, reports},
    {"/api/v1/resolver", resolverParams, resolver},
};

HttpResponse tooManyAttempts() {
    HttpResponse r = jsonError(429, "too many failed attempts; try again in 15 minutes");
    r.headers.emplace_back("Retry-After", "900");
    return r;
}

HttpResponse databaseUnavailable() {
    HttpResponse r = jsonError(503, "the database is unavailable, try again later");
    r.headers.emplace_back("Retry-After", std::to_string(kUnavailableRetrySeconds));
    return r;
}

HttpResponse tokensUnavailable() {
    return jsonError(503, "API tokens are unavailable: the token file cannot be used");
}

HttpResponse busy() {
    HttpResponse r = jsonError(503, "busy, try again");
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

// The failed-login counts in the database that collectors share, from the staff thread. A
// valid token only looks whether its client is held back (one read); a wrong one is counted
// as in the process, in one statement, so guesses spread over collectors meet the same limit.
void authorizeShared(StaffServices& views, const HttpRequest& request, std::string token,
                     const Responder& respond, std::function<void(const ApiToken&)> then) {
    const std::string& client = request.peer.limitKey;
    const bool queued = runStaffLogin(
        views.staff.logins, client,
        [&views, client, token = std::move(token), respond, then = std::move(then)](SqlConnection* db) {
            if (db == nullptr) return respond(databaseUnavailable());
            ApiToken found;
            const TokenCheck check = checkToken(views.tokens, token, &found);
            if (check != TokenCheck::Invalid) {
                const std::optional<bool> held = sharedLoginsUsedUp(*db, client);
                if (!held) return respond(databaseUnavailable());
                if (*held) return respond(tooManyAttempts());
                if (check == TokenCheck::Unavailable) return respond(tokensUnavailable());
                return then(found);
            }
            const std::optional<bool> counted = reserveSharedLogin(*db, client);
            if (!counted) return respond(databaseUnavailable());
            respond(*counted ? unauthorized(true) : tooManyAttempts());
        },
        [respond] { respond(busy()); });
    if (!queued) respond(busy());
}

// Runs then when the request carries a valid token; otherwise answers it. A wrong token counts
// as a failed login attempt of its client, so that guessing tokens is held to the same five
// failures in 15 minutes as guessing the staff password (and shares that count). A token is
// compared at once, so unlike a password it is not reserved as an attempt first: a valid one
// only looks whether its client is held back, and valid requests in parallel never count.
void authorize(StaffServices& views, const HttpRequest& request, const Responder& respond,
               std::function<void(const ApiToken&)> then) {
    refreshTokenFile(views.tokens);
    const std::string* header = findHeader(request, "Authorization");
    const std::string_view token = header == nullptr ? "" : bearerToken(*header);
    if (token.empty()) return respond(unauthorized(header != nullptr));
    if (staffShared(views.staff))
        return authorizeShared(views, request, std::string(token), respond, std::move(then));
    const auto now = std::chrono::steady_clock::now();
    ApiToken found;
    const TokenCheck check = checkToken(views.tokens, token, &found);
    if (check != TokenCheck::Invalid) {
        if (loginsUsedUp(views.limiter, request.peer, now)) return respond(tooManyAttempts());
        if (check == TokenCheck::Unavailable) return respond(tokensUnavailable());
        return then(found);
    }
    // Counted and kept: the failure stays for the window.
    if (!reserveLogin(views.limiter, request.peer, now)) return respond(tooManyAttempts());
    respond(unauthorized(true));
}

// A token of an account holds while the account's row is there and enabled: read on the
// primary for every request (in the answer's own read job when the readers read the primary),
// so that a disable stops the token at the next request at every collector on the store. The
// account's scope, resolved then, holds every answer.
bool accountRefuses(SqlConnection& db, const std::string& account, GroupScope& scope,
                    HttpResponse& reply) {
    scope = GroupScope{};
    if (account.empty()) return false;
    const std::optional<std::optional<StaffAccount>> found = findAccount(db, account);
    if (!found) {
        reply = databaseUnavailable();
        return true;
    }
    const std::optional<StaffRole> role = usableRole(*found, -1);
    if (!role) {
        reply = unauthorized(true);
        return true;
    }
    if (*role != StaffRole::Staff || (*found)->scope.kind == StaffScope::Kind::All) return false;
    ScopeGroups groups;
    if (!resolveScope(db, (*found)->scope, groups)) {
        reply = databaseUnavailable();
        return true;
    }
    scope = std::move(groups.ids);
    return false;
}

// Every page of an export through the API is audited. The first (no after) has a row of its
// own, as a download has; the later ones are counted into one row per account, client, filter
// and hour (the detail: the filter's parameters, without after and limit), so that a script
// paging through millions of reports adds a row an hour, not one a page.
void auditExportPage(StaffServices& views, const HttpRequest& request, const ApiToken& token,
                     const Call& call) {
    const std::string account =
        token.account.empty() ? "(token " + token.name + ")" : token.account;
    if (call.after == 0)
        return audit(views.audit, {"", account, request.peer.text, "export",
                                   std::string(request.target.substr(0, 512)), 1, 0});
    // The filter's own parameters alone: another name (a script's nonce) makes no row of its own.
    std::string filter = std::string(request.path) + "?";
    for (const char* name : {"q", "from", "to", "verdict", "carrier", "cause"})
        if (call.query.count(name) > 0)
            filter += std::string(name) + "=" + percentEncode(getParam(call.query, name)) + "&";
    filter.pop_back();
    filter.resize(std::min<std::size_t>(filter.size(), 512));
    const std::string hour = std::to_string(auditNow() / 3600);
    auditFolded(views.audit, {"", account, request.peer.text, "export-pages", filter, 1, 0},
                "export-pages " + hour + " " + account + " " + request.peer.text + " " + filter);
}

// A read job's reply once its reads are over: the database out of reach or the job out of
// time answer for it.
HttpResponse settled(SqlConnection* db, HttpResponse reply) {
    if (db == nullptr && !readDatabaseUnavailable())
        return jsonError(500, "the database cannot be read");
    if (db == nullptr || readDatabaseUnavailable()) reply = databaseUnavailable();
    if (readTimedOut()) {
        reply = jsonError(503, "the query took too long, try again later");
        reply.headers.emplace_back("Retry-After", "60");
    }
    return reply;
}

HttpResponse answerInScope(Endpoint run, SqlConnection& db, const Call& call, GroupScope scope) {
    if (scope.all) return run(db, call);
    Call scoped = call;
    scoped.filter.scope = std::move(scope);
    return run(db, scoped);
}

// The answer on the page readers (a replica when there is one); account: checked in the same
// job (empty: a token of no account, or one checked on the primary already, whose scope this
// is).
void answerOnReaders(StaffServices& views, Endpoint run, Call call, std::string account,
                     GroupScope scope, const std::shared_ptr<Responder>& shared) {
    const bool queued =
        runRead(views.reads, [run, call = std::move(call), shared, account = std::move(account),
                              scope = std::move(scope)](SqlConnection* db) mutable {
            HttpResponse reply;
            if (db != nullptr && (account.empty() || !accountRefuses(*db, account, scope, reply)))
                reply = answerInScope(run, *db, call, std::move(scope));
            (*shared)(settled(db, std::move(reply)));
        });
    if (!queued) (*shared)(busy());
}

void serve(StaffServices& views, const HttpRequest& request, const ApiToken& token,
           const Responder& respond) {
    const EndpointRoute* endpoint = nullptr;
    for (const EndpointRoute& e : kEndpoints)
        if (request.path == e.path) endpoint = &e;
    if (endpoint == nullptr) return respond(jsonError(404, "no such endpoint"));
    Call call;
    call.query = parseQuery(queryOf(request.target));
    call.rule = views.flagRule;
    std::string error;
    if (!filterFromQuery(call.query, call.filter, error) || !endpoint->params(call, error))
        return respond(jsonError(400, error));
    if (request.path == "/api/v1/reports") auditExportPage(views, request, token, call);
    auto shared = std::make_shared<Responder>(respond);
    if (token.account.empty() || &accountReads(views) == &views.reads)
        return answerOnReaders(views, endpoint->run, std::move(call), token.account, GroupScope{},
                               shared);
    // The account's row and scope on the primary first, then the answer from the replica.
    const bool queued = runRead(views.accounts, [&views, run = endpoint->run, call = std::move(call),
                                                 account = token.account,
                                                 shared](SqlConnection* db) mutable {
        HttpResponse reply;
        GroupScope scope;
        if (db != nullptr && !accountRefuses(*db, account, scope, reply))
            return answerOnReaders(views, run, std::move(call), "", std::move(scope), shared);
        (*shared)(settled(db, std::move(reply)));
    });
    if (!queued) (*shared)(busy());
}

void handle(StaffServices& views, HttpRequest request, Responder respond) {
    auto held = std::make_shared<const HttpRequest>(std::move(request));
    authorize(views, *held, respond, [&views, held, respond](const ApiToken& token) {
        serve(views, *held, token, respond);
    });
}

}  // namespace

void addApiV1Routes(Router& router, StaffServices& views) {
    addRoute(
        router, "GET", "/api/v1/",
        [&views](HttpRequest request, Responder respond) {
            handle(views, std::move(request), std::move(respond));
        },
        true);
}

}  // namespace collector
