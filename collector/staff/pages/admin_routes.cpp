#include "admin_routes.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "response_headers.h"
#include "admin_pages.h"
#include "csv_downloads.h"
#include "html.h"
#include "local_time.h"
#include "mark_request.h"
#include "report_writer.h"
#include "query_text.h"
#include "return_path.h"
#include "scoped_pages.h"
#include "sql_connection.h"
#include "staff_accounts.h"
#include "text.h"

namespace collector {

namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;
// The page a mark's form returns to, when its address is no longer than this (each form on the
// page carries it); the overview otherwise.
constexpr std::size_t kMaxMarkBackBytes = 1024;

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
using AccessCheck = std::function<void(Access, const SignedIn&)>;

// Who a request is from, once the session and the account's row have been checked.
struct Viewer {
    std::string account;  // kPasswordFileAccount for the password file's
    StaffRole role = StaffRole::Admin;
    std::optional<ScopeGroups> scope;  // the school groups it sees; none: all
};
using ViewerCheck = std::function<void(Access, const Viewer&)>;

std::string auditName(const std::string& account) {
    return account.empty() ? kPasswordFileAccount : account;
}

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
        std::optional<SignedIn> who;
        if (!id.empty()) who = sessionLive(views.sessions, id, unixNow());
        then(who ? Access::In : Access::Out, who.value_or(SignedIn{}));
        return;
    }
    if (id.empty()) {
        then(Access::Out, {});
        return;
    }
    // Without a usable password file only the named accounts' sessions can be live.
    const std::optional<PasswordToCheck> current = currentPassword(views.sessions);
    auto shared = std::make_shared<AccessCheck>(std::move(then));
    const bool queued = runStaff(views.staff.sessions, [digest = sessionDigest(id),
                                                        tag = current ? current->tag : "",
                                                        shared](SqlConnection* db) {
        std::optional<std::optional<SignedIn>> live;
        if (db != nullptr) live = sharedSessionLive(*db, digest, tag, unixNow());
        if (!live) return (*shared)(Access::Unavailable, {});
        (*shared)(*live ? Access::In : Access::Out, live->value_or(SignedIn{}));
    });
    if (!queued) (*shared)(Access::Busy, {});
}

// A named account's session holds while the account's row is enabled and at the version of
// the login. The row is read for every request, on the primary (accountReads: never on a
// replica that may lag), so that a disable or a new password stops the session at once
// wherever it is used.
void confirmViewer(StaffServices& views, Access access, const SignedIn& who, ViewerCheck then) {
    if (access != Access::In || who.account.empty())
        return then(access, Viewer{kPasswordFileAccount, StaffRole::Admin, std::nullopt});
    auto shared = std::make_shared<ViewerCheck>(std::move(then));
    const bool queued = runRead(accountReads(views), [who, shared](SqlConnection* db) {
        std::optional<std::optional<StaffAccount>> account;
        if (db != nullptr) account = findAccount(*db, who.account);
        if (!account) return (*shared)(Access::Unavailable, {});
        const std::optional<StaffRole> role = usableRole(*account, who.version);
        if (!role) return (*shared)(Access::Out, {});
        Viewer viewer{who.account, *role, std::nullopt};
        // The scope's schools as they are now (a school new in an exit block is in it).
        if (*role == StaffRole::Staff && (*account)->scope.kind != StaffScope::Kind::All) {
            viewer.scope.emplace();
            if (!resolveScope(*db, (*account)->scope, *viewer.scope))
                return (*shared)(Access::Unavailable, {});
        }
        (*shared)(Access::In, viewer);
    });
    if (!queued) (*shared)(Access::Busy, {});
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
    const char* audited;  // the audit log's action for a download of it, or null
    bool adminOnly = false;
};

constexpr PageRoute kPages[] = {
    {"/admin/", overviewPage, nullptr},
    {"/admin/daily.csv", dailyCSV, "download"},
    {"/admin/school", schoolPage, nullptr},
    {"/admin/resolver", resolverPage, nullptr},
    {"/admin/report", reportPage, nullptr},
    {"/admin/report.csv", reportCSV, "download"},
    {"/admin/report-raw", reportRawBody, "download"},
    {"/admin/audit", auditPage, nullptr, true},
    {"/admin/audit.csv", auditCSV, "download", true},
};

void auditRequest(StaffServices& views, const HttpRequest& request, const Viewer& viewer,
                  const char* action) {
    audit(views.audit, {"", viewer.account, request.peer.text, action,
                        std::string(request.target.substr(0, 512)), 1, 0});
}

void serveGet(StaffServices& views, const HttpRequest& request, const Responder& respond,
              Access access, const Viewer& viewer) {
    if (access == Access::Unavailable) return respond(databaseUnavailable());
    if (access == Access::Busy) return respond(busy());
    const bool in = access == Access::In;
    if (request.path == "/admin/login") {
        const std::string back = returnPath(getParam(parseQuery(queryOf(request.target)), "next"));
        respond(in ? redirect(back) : loginPage(200, "", back));
        return;
    }
    // Out, a page sends the browser to the login, which returns to it.
    const std::string login = loginAddress(request.target);
    // The exports and the large CSV tables, streamed.
    if (isStreamedDownload(request.path)) {
        if (!in) return respond(redirect(login));
        auditRequest(views, request, viewer,
                     request.path == "/admin/export.csv" ? "export" : "download");
        if (!viewer.scope) return serveDownload(views.reads, views.flagRule, {}, request, respond);
        // A school out of the scope reads as one that does not exist.
        return serveDownload(views.reads, views.flagRule, viewer.scope->ids, request,
                             [respond](HttpResponse r) {
                                 respond(r.status == 404 ? outOfScope() : std::move(r));
                             });
    }
    const PageRoute* page = nullptr;
    for (const PageRoute& p : kPages)
        if (request.path == p.path) page = &p;
    if (page == nullptr) {
        respond(messagePage(404, "未找到", "没有这个页面。", in));
        return;
    }
    if (!in) {
        respond(redirect(login));
        return;
    }
    if (page->adminOnly && viewer.role != StaffRole::Admin)
        return respond(messagePage(403, "已拒绝", "只有管理员可以查看这一页。", true));
    if (viewer.scope && !scopedPath(page->path)) return respond(outOfScope());
    if (page->audited != nullptr) auditRequest(views, request, viewer, page->audited);
    Query query = parseQuery(queryOf(request.target));
    PageContext context{views.flagRule, &views.publicResolvers, todayLocal(),
                        formToken(views.sessionKey, sessionIdOf(views, request)),
                        request.target.size() <= kMaxMarkBackBytes ? returnPath(request.target)
                                                                   : std::string("/admin/"),
                        viewer.scope ? viewer.scope->ids : GroupScope{}};
    auto shared = std::make_shared<Responder>(respond);
    const bool queued = runRead(views.reads, [render = page->render, query = std::move(query),
                                              context = std::move(context), shared,
                                              path = request.path,
                                              scope = viewer.scope](SqlConnection* db) {
        if (db == nullptr) {
            (*shared)(readDatabaseUnavailable()
                          ? databaseUnavailable()
                          : messagePage(500, "出错", "无法读取数据库。", true));
            return;
        }
        std::optional<HttpResponse> scoped;
        if (scope) scoped = scopedReply(*db, path, query, scope->keys);
        HttpResponse reply = scoped ? std::move(*scoped) : render(*db, query, context);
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
    checkAccess(views, *held,
                [&views, held, respond = std::move(respond)](Access access, const SignedIn& who) {
                    confirmViewer(views, access, who,
                                  [&views, held, respond](Access a, const Viewer& viewer) {
                                      serveGet(views, *held, respond, a, viewer);
                                  });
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

HttpResponse tooManyLogins(const std::string& back) {
    HttpResponse r = loginPage(429, "登录失败次数过多，请 15 分钟后再试。", back);
    r.headers.emplace_back("Retry-After", "900");
    return r;
}

HttpResponse wrongPassword(const std::string& back) {
    return loginPage(403, "账号或密码不对。", back);
}

// A login attempt: the password file's when account is empty, else a named account's.
struct LoginAttempt {
    Peer peer;
    std::string account;
    std::string password;
    std::string back;  // the staff page the login returns to
};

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

// A wrong password (or no such account, or a disabled one: the reply does not tell them
// apart), recorded in the audit log folded by client and hour.
void refuseLogin(StaffServices& views, const LoginAttempt& attempt, const Responder& respond) {
    auditFailedLogin(views.audit, auditName(attempt.account),
                     attempt.peer.limitKey);
    settleLogin(
        views, attempt.peer, LoginOutcome::Failed,
        [back = attempt.back] { return wrongPassword(back); }, respond);
}

// Opens the session of a login that matched (the password file's of checked.generation, or
// the account of who), and answers with its cookie and the way back to the page that asked for
// the login; 403 when the password file has changed since.
void openSessionFor(StaffServices& views, const PasswordToCheck& checked, const SignedIn& who,
                    const Peer& peer, const std::string& back, const Responder& respond) {
    const std::int64_t now = unixNow();
    const std::int64_t expires = now + kSessionLifetime.count();
    std::string id;
    const std::string token = makeSessionToken(views.sessionKey, now, id);
    const auto changed = [back] { return loginPage(403, "密码已更改，请重新登录。", back); };
    const auto opened = [&views, who, peer, token, back] {
        audit(views.audit, {"", auditName(who.account), peer.text, "login", "", 1, 0});
        return withSession(redirect(back), token);
    };
    if (!staffShared(views.staff)) {
        finishLogin(views.limiter, peer, LoginOutcome::Succeeded);
        // The password file may have changed while this one was hashed.
        if (token.empty() || !openSession(views.sessions, id, expires, checked.generation, now, who))
            return respond(changed());
        return respond(opened());
    }
    const bool queued = runStaffFollowUp(
        views.staff.logins,
        [&views, client = peer.limitKey, checked, who,
         digest = sessionDigest(id), token, expires, now, changed, opened,
         respond](SqlConnection* db) {
            if (db == nullptr || !finishSharedLogin(*db, client, LoginOutcome::Succeeded))
                return respond(databaseUnavailable());
            if (token.empty() ||
                (who.account.empty() && !passwordUnchanged(views.sessions, checked.generation)))
                return respond(changed());
            if (!openSharedSession(*db, digest, checked.tag, expires, now, who))
                return respond(databaseUnavailable());
            respond(opened());
        });
    if (!queued) respond(busy());  // stopping
}

// Checks the password file's password on the hashing thread and opens a session.
void checkLogin(StaffServices& views, const LoginAttempt& attempt, const Responder& respond) {
    const std::optional<PasswordToCheck> current = currentPassword(views.sessions);
    if (!current)
        return settleLogin(views, attempt.peer, LoginOutcome::Unchecked, loginUnavailable,
                           respond);
    if (attempt.password.empty() || !checkPassword(current->hash, attempt.password))
        return refuseLogin(views, attempt, respond);
    openSessionFor(views, *current, {}, attempt.peer, attempt.back, respond);
}

// Checks a named account's password (its row read before) on the hashing thread. A name with
// no row costs the same hash, and a disabled account is refused only after it, so that the
// time of the answer tells neither apart from a wrong password. A PBKDF2 line, or an Argon2id
// one weaker than password-hash-memory, is written anew from the password that just matched.
void checkAccountLogin(StaffServices& views, const LoginAttempt& attempt,
                       const std::optional<StaffAccount>& account, const Responder& respond) {
    PasswordVerdict verdict;
    if (account)
        verdict = verifyStoredPassword(account->passwordHash, attempt.password, views.hashCost);
    else
        verifyNothing(attempt.password, views.hashCost);
    if (!verdict.matches || account->disabled) return refuseLogin(views, attempt, respond);
    if (verdict.rehash) {
        const std::string fresh = hashArgon2(attempt.password, views.hashCost);
        if (!fresh.empty())
            queueStaffWrite(views.audit, [name = account->name, old = account->passwordHash,
                                          fresh](SqlConnection& db) {
                return rehashAccount(db, name, old, fresh);
            });
    }
    openSessionFor(views, PasswordToCheck{}, SignedIn{account->name, account->version},
                   attempt.peer, attempt.back, respond);
}

// The password hashed on its own thread, off the I/O threads and the page readers (it takes a
// good fraction of a second), once the attempt has been counted; in turn with other clients'.
// A login that finds no place, or gives its place up to another client's, is answered 503 and
// its attempt returned.
void hashLogin(StaffServices& views, LoginAttempt attempt, std::optional<StaffAccount> account,
               const Responder& respond) {
    const std::string client = attempt.peer.limitKey;
    const Peer peer = attempt.peer;
    HashJob job;
    job.run = [&views, attempt = std::move(attempt), account = std::move(account), respond] {
        if (attempt.account.empty()) return checkLogin(views, attempt, respond);
        checkAccountLogin(views, attempt, account, respond);
    };
    job.refuse = [&views, peer, respond] {
        settleLogin(views, peer, LoginOutcome::Unchecked, busy, respond);
    };
    if (!runHash(views.hashes, client, std::move(job)))
        settleLogin(views, peer, LoginOutcome::Unchecked, busy, respond);
}

// A counted attempt goes to the hashing: a named account's after its row is read. A name no
// account can have (one that is not even UTF-8, which PostgreSQL would refuse to compare) is
// hashed like a missing one, never looked up.
void checkCounted(StaffServices& views, LoginAttempt attempt, const Responder& respond) {
    if (attempt.account.empty() || !validAccountName(attempt.account))
        return hashLogin(views, std::move(attempt), {}, respond);
    const Peer peer = attempt.peer;
    const bool queued = runRead(accountReads(views), [&views, attempt = std::move(attempt),
                                                     respond](SqlConnection* db) mutable {
        std::optional<std::optional<StaffAccount>> account;
        if (db != nullptr) account = findAccount(*db, attempt.account);
        if (!account)
            return settleLogin(views, attempt.peer, LoginOutcome::Unchecked, databaseUnavailable,
                               respond);
        hashLogin(views, std::move(attempt), std::move(*account), respond);
    });
    if (!queued) settleLogin(views, peer, LoginOutcome::Unchecked, busy, respond);
}

void handleLogin(StaffServices& views, HttpRequest request, Responder respond) {
    refreshPassword(views);
    Query form = parseQuery(request.body);
    LoginAttempt attempt{request.peer, std::string(netcheck::trimSpace(form["account"])),
                         form["password"], returnPath(form["next"])};
    if (attempt.account.empty() && !currentPassword(views.sessions))
        return respond(views.sessions.passwordPath.empty() ? wrongPassword(attempt.back)
                                                           : loginUnavailable());
    if (attempt.password.size() > kMaxPasswordBytes) attempt.password.clear();
    // The attempt is counted before anything is hashed, so that many at once cannot all be
    // checked before the first failure is recorded.
    if (!staffShared(views.staff)) {
        if (!reserveLogin(views.limiter, request.peer, std::chrono::steady_clock::now()))
            return respond(tooManyLogins(attempt.back));
        return checkCounted(views, std::move(attempt), respond);
    }
    // In turn with other clients' attempts: a flood from many addresses cannot fill the lane
    // against a staff login.
    const std::string client = request.peer.limitKey;
    const std::string back = attempt.back;
    const bool queued = runStaffLogin(
        views.staff.logins, client,
        [&views, attempt = std::move(attempt), client, back, respond](SqlConnection* db) mutable {
            std::optional<bool> reserved;
            if (db != nullptr) reserved = reserveSharedLogin(*db, client);
            if (!reserved) return respond(databaseUnavailable());
            if (!*reserved) return respond(tooManyLogins(back));
            checkCounted(views, std::move(attempt), respond);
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

void handleLogout(StaffServices& views, const HttpRequest& request, const Responder& respond) {
    const std::string id = sessionIdOf(views, request);
    if (id.empty() || !staffShared(views.staff)) {
        if (id.empty()) return respond(loggedOut());
        if (const std::optional<SignedIn> who = endSession(views.sessions, id))
            audit(views.audit,
                  {"", auditName(who->account), request.peer.text, "logout", "", 1, 0});
        return respond(loggedOut());
    }
    // Shared: the cookie is cleared only once the session is gone from the table, or a copy
    // of it would still work at every collector.
    const bool queued = runStaff(views.staff.sessions, [&views, digest = sessionDigest(id),
                                                        peer = request.peer,
                                                        respond](SqlConnection* db) {
        std::optional<SignedIn> who;
        if (db == nullptr || !endSharedSession(*db, digest, &who))
            return respond(databaseUnavailable());
        if (who) audit(views.audit, {"", auditName(who->account), peer.text, "logout", "", 1, 0});
        respond(loggedOut());
    });
    if (!queued) respond(busy());
}

// A reply made once: by its job, or with 503 when the job is dropped without running (the audit
// log's connection could not be opened, so its writer never called it).
struct ReplyOnce {
    Responder respond;
    bool done = false;
    void operator()(HttpResponse r) {
        done = true;
        respond(std::move(r));
    }
    ~ReplyOnce() {
        if (!done) respond(messagePage(503, "请稍后再试", "标记未能保存，请稍后再试。", true));
    }
};

void storeMark(StaffServices& views, ResolverMark mark, const std::string& account,
               const std::string& peer, const std::string& back, const Responder& respond) {
    mark.account = account;
    mark.at = utcTimestamp();
    auto reply = std::make_shared<ReplyOnce>();
    reply->respond = respond;
    const bool queued = queueStaffWrite(views.audit, [mark, peer, back, reply](SqlConnection& db) {
        const std::optional<bool> stored = storeAuditedMark(db, mark, peer);
        if (!stored) return false;  // the reply's 503, as the job goes
        (*reply)(*stored ? redirect(back)
                         : messagePage(404, "未找到", "这所学校没有这个解析器的报告。", true));
        return true;
    });
    if (!queued) (*reply)(busy());
}

// A mark set, changed or cleared from a page's form: the same-origin check (handlePost), then a
// live session whose form token the form carries, an account whose scope holds the school, and
// a school that has reports from that resolver. The mark and its audit entry are written in one
// transaction on the audit log's own connection (audit_trail.h), whose short write waits out
// the report writer's lock; the reply goes back to the page once they are stored.
void handleMark(StaffServices& views, HttpRequest request, Responder respond) {
    std::string why;
    std::optional<MarkRequest> asked = parseMarkRequest(request.body, why);
    const std::string id = sessionIdOf(views, request);
    if (!asked) return respond(messagePage(400, "标记无效", why, !id.empty()));
    if (!formTokenMatches(views.sessionKey, id, asked->token))
        return respond(messagePage(403, "已拒绝", "表单已过期，请回到页面重新提交。", !id.empty()));
    auto held = std::make_shared<const MarkRequest>(std::move(*asked));
    const std::string peer = request.peer.text;
    checkAccess(views, request, [&views, held, peer, respond](Access access, const SignedIn& who) {
        confirmViewer(views, access, who, [&views, held, peer, respond](Access a, const Viewer& v) {
            if (a == Access::Unavailable) return respond(databaseUnavailable());
            if (a == Access::Busy) return respond(busy());
            if (a != Access::In)
                return respond(messagePage(403, "已拒绝", "请先登录。", false));
            if (v.scope && !v.scope->keys.contains(held->mark.school))
                return respond(outOfScope());
            storeMark(views, held->mark, v.account, peer, held->back, respond);
        });
    });
}

void handlePost(StaffServices& views, HttpRequest request, Responder respond) {
    respond = securedResponder(std::move(respond));
    if (request.path != "/admin/login" && request.path != "/admin/logout" &&
        request.path != "/admin/mark") {
        respond(messagePage(404, "未找到", "没有这个页面。", false));
        return;
    }
    if (!sameOrigin(request)) {
        respond(messagePage(403, "已拒绝", "只接受本站页面提交的表单。", false));
        return;
    }
    if (request.path == "/admin/logout") return handleLogout(views, request, respond);
    if (request.path == "/admin/mark") return handleMark(views, std::move(request), respond);
    handleLogin(views, std::move(request), std::move(respond));
}

}  // namespace

void addAdminRoutes(Router& router, StaffServices& views) {
    // The overview's address as people type it.
    addRoute(router, "GET", "/admin", [](HttpRequest request, Responder respond) {
        const std::string_view query = queryOf(request.target);
        std::string to = "/admin/";
        if (!query.empty()) to = returnPath("/admin/?" + std::string(query));
        HttpResponse r = textResponse(301, "转到 " + to);
        r.headers.emplace_back("Location", to);
        respond(secured(std::move(r)));
    });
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
