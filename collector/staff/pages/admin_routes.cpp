#include "admin_routes.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "response_headers.h"
#include "admin_pages.h"
#include "csv_downloads.h"
#include "html.h"
#include "local_time.h"
#include "sql_connection.h"
#include "query_text.h"

namespace collector {

namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;

// Every admin reply: no script at all, styles from our own stylesheet, never in a frame, never
// cached, and no Referer at all: page addresses name schools and reports.
HttpResponse secured(HttpResponse response) {
    response.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

Responder securedResponder(Responder respond) {
    return [respond = std::move(respond)](HttpResponse response) {
        respond(secured(std::move(response)));
    };
}

HttpResponse redirect(const std::string& location) {
    HttpResponse r = textResponse(303, "转到 " + location);
    r.headers.emplace_back("Location", location);
    return r;
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The id of the session the request's cookie names, if that cookie is signed and unexpired.
std::string sessionIdOf(const StaffServices& views, const HttpRequest& request) {
    const std::string* cookie = findHeader(request, "Cookie");
    if (cookie == nullptr) return "";
    return checkSessionToken(views.sessionKey, cookieValue(*cookie, kSessionCookie), unixNow());
}

enum class Access {
    In,
    Out,
    Unavailable,  // the shared sessions cannot be read (PostgreSQL out of reach)
    Busy,         // their thread's queue is full
};
using AccessCheck = std::function<void(Access)>;

// Takes up a changed password file. Shared sessions of the password that was replaced (or
// can no longer be used) end in the table too: one queued on the session checks' thread goes
// before every check queued after it.
void refreshPassword(StaffServices& views) {
    const std::string ended = refreshPasswordFile(views.sessions);
    if (ended.empty() || !staffShared(views.staff)) return;
    runStaff(
        views.staff.sessions,
        [ended](SqlConnection* db) {
            if (db == nullptr || !endSharedSessionsOf(*db, ended))
                std::fprintf(stderr,
                             "netcheck-collector: the staff sessions of the old password could "
                             "not be ended in the database; they stay refused here\n");
        },
        true);
}

// Whether the request's cookie names a live session: at once when the sessions are this
// process's, or from the staff thread when they are shared (then is called there).
void checkAccess(StaffServices& views, const HttpRequest& request, AccessCheck then) {
    refreshPassword(views);
    const std::string id = sessionIdOf(views, request);
    if (!staffShared(views.staff)) {
        then(!id.empty() && sessionLive(views.sessions, id, unixNow()) ? Access::In : Access::Out);
        return;
    }
    const std::optional<PasswordToCheck> current = currentPassword(views.sessions);
    if (id.empty() || !current) {
        then(Access::Out);
        return;
    }
    auto shared = std::make_shared<AccessCheck>(std::move(then));
    const bool queued = runStaff(
        views.staff.sessions, [digest = sessionDigest(id), tag = current->tag, shared](SqlConnection* db) {
            std::optional<bool> live;
            if (db != nullptr) live = sharedSessionLive(*db, digest, tag, unixNow());
            (*shared)(!live ? Access::Unavailable : *live ? Access::In : Access::Out);
        });
    if (!queued) (*shared)(Access::Busy);
}

// The PostgreSQL server out of reach or restarting: a moment's wait, not a fault of the page.
HttpResponse databaseUnavailable() {
    HttpResponse r = messagePage(503, "请稍后再试", "数据库暂时无法访问，请稍后再试。", true);
    r.headers.emplace_back("Retry-After", std::to_string(kUnavailableRetrySeconds));
    return r;
}

HttpResponse busy() {
    HttpResponse r = messagePage(503, "请稍后再试", "服务正忙，请稍后再试。", false);
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

// A form posted from our own pages. Browsers send Origin with every form POST; from a page
// whose Referrer-Policy is no-referrer (all of ours) it is the opaque "null", and then the
// browser's Sec-Fetch-Site, which no page can set, tells whether the form was one of ours.
bool sameOrigin(const HttpRequest& request) {
    const std::string* host = findHeader(request, "Host");
    if (host == nullptr || host->empty()) return false;
    const std::string* origin = findHeader(request, "Origin");
    if (origin == nullptr) return false;
    if (*origin == "null") {
        const std::string* site = findHeader(request, "Sec-Fetch-Site");
        return site != nullptr && *site == "same-origin";
    }
    return *origin == "https://" + *host;
}

using PageFunction = HttpResponse (*)(SqlConnection&, const Query&, const PageContext&);

struct PageRoute {
    const char* path;
    PageFunction render;
};

constexpr PageRoute kPages[] = {
    {"/admin/", overviewPage},
    {"/admin/daily.csv", dailyCSV},
    {"/admin/school", schoolPage},
    {"/admin/resolver", resolverPage},
    {"/admin/report", reportPage},
    {"/admin/report.csv", reportCSV},
    {"/admin/report-raw", reportRawBody},
};

void serveGet(StaffServices& views, const HttpRequest& request, const Responder& respond,
              Access access) {
    if (access == Access::Unavailable) return respond(databaseUnavailable());
    if (access == Access::Busy) return respond(busy());
    const bool in = access == Access::In;
    if (request.path == "/admin/login") {
        respond(in ? redirect("/admin/") : loginPage(200, ""));
        return;
    }
    // The exports and the large CSV tables, streamed.
    if (isStreamedDownload(request.path)) {
        if (!in) return respond(redirect("/admin/login"));
        return serveDownload(views.reads, views.flagRule, request, respond);
    }
    const PageRoute* page = nullptr;
    for (const PageRoute& p : kPages)
        if (request.path == p.path) page = &p;
    if (page == nullptr) {
        respond(messagePage(404, "未找到", "没有这个页面。", in));
        return;
    }
    if (!in) {
        respond(redirect("/admin/login"));
        return;
    }
    Query query = parseQuery(queryOf(request.target));
    PageContext context{views.flagRule, &views.publicResolvers, todayLocal()};
    auto shared = std::make_shared<Responder>(respond);
    const bool queued = runRead(views.reads, [render = page->render, query = std::move(query),
                                              context = std::move(context), shared](SqlConnection* db) {
        if (db == nullptr) {
            (*shared)(readDatabaseUnavailable()
                          ? databaseUnavailable()
                          : messagePage(500, "出错", "无法读取数据库。", true));
            return;
        }
        HttpResponse reply = render(*db, query, context);
        if (readDatabaseUnavailable()) reply = databaseUnavailable();
        // Cut off by the time limit: whatever the page made of it is incomplete.
        if (readTimedOut()) {
            reply = messagePage(503, "请稍后再试", "页面查询用时过长，请稍后再试。", true);
            reply.headers.emplace_back("Retry-After", "60");
        }
        (*shared)(std::move(reply));
    });
    if (!queued) respond(busy());
}

void handleGet(StaffServices& views, HttpRequest request, Responder respond) {
    respond = securedResponder(std::move(respond));
    if (request.path == "/admin/style.css") {
        HttpResponse css;
        css.contentType = "text/css; charset=utf-8";
        css.body = styleSheet();
        respond(std::move(css));
        return;
    }
    auto held = std::make_shared<const HttpRequest>(std::move(request));
    checkAccess(views, *held, [&views, held, respond = std::move(respond)](Access access) {
        serveGet(views, *held, respond, access);
    });
}

HttpResponse withSession(HttpResponse r, const std::string& token) {
    r.headers.emplace_back("Set-Cookie",
                           std::string(kSessionCookie) + "=" + token +
                               "; Path=/; Max-Age=" + std::to_string(kSessionLifetime.count()) +
                               "; Secure; HttpOnly; SameSite=Strict");
    return r;
}

HttpResponse loginUnavailable() {
    return messagePage(503, "暂时无法登录", "密码文件无法使用，暂时无法登录。", false);
}

HttpResponse tooManyLogins() {
    HttpResponse r = loginPage(429, "登录失败次数过多，请 15 分钟后再试。");
    r.headers.emplace_back("Retry-After", "900");
    return r;
}

// How a login ends: the attempt's count settled (in the process, or in the shared table from
// the staff thread), then the reply. Shared, reply is made only once the count is written, and
// the database being unreachable makes it a 503.
void settleLogin(StaffServices& views, const Peer& peer, LoginOutcome outcome,
                 std::function<HttpResponse()> reply, const Responder& respond) {
    if (!staffShared(views.staff)) {
        finishLogin(views.limiter, peer, outcome);
        respond(reply());
        return;
    }
    const bool queued = runStaffFollowUp(
        views.staff.logins, [client = peer.limitKey, outcome,
                             reply = std::move(reply), respond](SqlConnection* db) {
            if (db == nullptr || !finishSharedLogin(*db, client, outcome))
                return respond(databaseUnavailable());
            respond(reply());
        });
    if (!queued) respond(busy());  // stopping
}

// Opens the session of a login that matched the password of generation, and answers with its
// cookie; 403 when the password file has changed since.
void openSessionFor(StaffServices& views, const PasswordToCheck& checked, const Peer& peer,
                    const Responder& respond) {
    const std::int64_t now = unixNow();
    const std::int64_t expires = now + kSessionLifetime.count();
    std::string id;
    const std::string token = makeSessionToken(views.sessionKey, now, id);
    const auto changed = [] { return loginPage(403, "密码已更改，请重新登录。"); };
    if (!staffShared(views.staff)) {
        finishLogin(views.limiter, peer, LoginOutcome::Succeeded);
        // The password file may have changed while this one was hashed.
        if (token.empty() || !openSession(views.sessions, id, expires, checked.generation, now))
            return respond(changed());
        return respond(withSession(redirect("/admin/"), token));
    }
    const bool queued = runStaffFollowUp(
        views.staff.logins,
        [&views, client = peer.limitKey, checked,
         digest = sessionDigest(id), token, expires, now, changed, respond](SqlConnection* db) {
            if (db == nullptr || !finishSharedLogin(*db, client, LoginOutcome::Succeeded))
                return respond(databaseUnavailable());
            if (token.empty() || !passwordUnchanged(views.sessions, checked.generation))
                return respond(changed());
            if (!openSharedSession(*db, digest, checked.tag, expires, now))
                return respond(databaseUnavailable());
            respond(withSession(redirect("/admin/"), token));
        });
    if (!queued) respond(busy());  // stopping
}

// Checks the password on the hashing thread and opens a session.
void checkLogin(StaffServices& views, const Peer& peer, const std::string& password,
                const Responder& respond) {
    const std::optional<PasswordToCheck> current = currentPassword(views.sessions);
    if (!current)
        return settleLogin(views, peer, LoginOutcome::Unchecked, loginUnavailable, respond);
    if (password.empty() || !checkPassword(current->hash, password)) {
        return settleLogin(
            views, peer, LoginOutcome::Failed, [] { return loginPage(403, "密码不对。"); },
            respond);
    }
    openSessionFor(views, *current, peer, respond);
}

// The password hashed on its own thread, off the I/O threads and the page readers (it takes a
// good fraction of a second), once the attempt has been counted; in turn with other clients'.
// A login that finds no place, or gives its place up to another client's, is answered 503 and
// its attempt returned.
void hashLogin(StaffServices& views, const Peer& peer, std::string password,
               const Responder& respond) {
    HashJob job;
    job.run = [&views, peer, password = std::move(password), respond] {
        checkLogin(views, peer, password, respond);
    };
    job.refuse = [&views, peer, respond] {
        settleLogin(views, peer, LoginOutcome::Unchecked, busy, respond);
    };
    if (!runHash(views.hashes, peer.limitKey, std::move(job)))
        settleLogin(views, peer, LoginOutcome::Unchecked, busy, respond);
}

void handleLogin(StaffServices& views, HttpRequest request, Responder respond) {
    refreshPassword(views);
    if (!currentPassword(views.sessions)) {
        respond(loginUnavailable());
        return;
    }
    std::string password = parseQuery(request.body)["password"];
    if (password.size() > kMaxPasswordBytes) password.clear();
    // The attempt is counted before anything is hashed, so that many at once cannot all be
    // checked before the first failure is recorded.
    if (!staffShared(views.staff)) {
        if (!reserveLogin(views.limiter, request.peer, std::chrono::steady_clock::now()))
            return respond(tooManyLogins());
        return hashLogin(views, request.peer, std::move(password), respond);
    }
    // In turn with other clients' attempts: a flood from many addresses cannot fill the lane
    // against a staff login.
    const std::string client = request.peer.limitKey;
    const bool queued = runStaffLogin(
        views.staff.logins, client,
        [&views, peer = request.peer, password = std::move(password), client,
         respond](SqlConnection* db) mutable {
            std::optional<bool> reserved;
            if (db != nullptr) reserved = reserveSharedLogin(*db, client);
            if (!reserved) return respond(databaseUnavailable());
            if (!*reserved) return respond(tooManyLogins());
            hashLogin(views, peer, std::move(password), respond);
        },
        [respond] { respond(busy()); });
    if (!queued) respond(busy());
}

HttpResponse loggedOut() {
    HttpResponse r = redirect("/admin/login");
    r.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                             "=; Path=/; Max-Age=0; Secure; HttpOnly; "
                                             "SameSite=Strict");
    return r;
}

void handlePost(StaffServices& views, HttpRequest request, Responder respond) {
    respond = securedResponder(std::move(respond));
    if (request.path != "/admin/login" && request.path != "/admin/logout") {
        respond(messagePage(404, "未找到", "没有这个页面。", false));
        return;
    }
    if (!sameOrigin(request)) {
        respond(messagePage(403, "已拒绝", "只接受本站页面提交的表单。", false));
        return;
    }
    if (request.path == "/admin/logout") {
        const std::string id = sessionIdOf(views, request);
        if (id.empty() || !staffShared(views.staff)) {
            if (!id.empty()) endSession(views.sessions, id);
            return respond(loggedOut());
        }
        // Shared: the cookie is cleared only once the session is gone from the table, or a
        // copy of it would still work at every collector.
        const bool queued =
            runStaff(views.staff.sessions, [digest = sessionDigest(id), respond](SqlConnection* db) {
                if (db == nullptr || !endSharedSession(*db, digest))
                    return respond(databaseUnavailable());
                respond(loggedOut());
            });
        if (!queued) respond(busy());
        return;
    }
    handleLogin(views, std::move(request), std::move(respond));
}

}  // namespace

void addAdminRoutes(Router& router, StaffServices& views) {
    addRoute(
        router, "GET", "/admin/",
        [&views](HttpRequest request, Responder respond) {
            handleGet(views, std::move(request), std::move(respond));
        },
        true);
    addRoute(
        router, "POST", "/admin/",
        [&views](HttpRequest request, Responder respond) {
            handlePost(views, std::move(request), std::move(respond));
        },
        true);
}

}  // namespace collector
