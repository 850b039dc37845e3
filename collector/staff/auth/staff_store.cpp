#include "staff_store.h"

#include <chrono>

#include "admin_sessions.h"
#include "thread_name.h"

namespace collector {

namespace {

// How often the rows of windows long past are cleared.
constexpr auto kSweep = std::chrono::seconds(60);


struct Connection {
    SqlConnectionPtr db;
    bool failed = false;
    std::chrono::steady_clock::time_point failedAt{};
};

// The connection for a job queued at queued, opened (again) when there is none or it broke;
// null while the server cannot be reached. A job that was queued before the last connect
// failed is answered at once, not made to wait for another: those queued while the server
// took its connect timeout to fail never each wait for one of their own.
SqlConnection* usable(Connection& c, const std::string& uri,
                      std::chrono::steady_clock::time_point queued) {
    if (c.db != nullptr && c.db->alive()) return c.db.get();
    if (c.failed && queued < c.failedAt) return nullptr;
    bool up = false;
    if (c.db != nullptr) {
        up = c.db->reopen();
    } else {
        std::string error;
        c.db = openSqlConnection(uri, SqlAccess::ReadWrite, error);
        up = c.db != nullptr;
    }
    // Each of these statements touches a row or two: one that takes seconds is a server in
    // trouble, and its job is answered as unavailable rather than holding the lane. Behind a
    // pooler each statement sets it for its own transaction instead (staffRun).
    if (!up || !limitStaffSession(*c.db)) {
        c.failed = true;
        c.failedAt = std::chrono::steady_clock::now();
        return nullptr;
    }
    c.failed = false;
    return c.db.get();
}

bool takeTask(StaffLane& lane, StaffTask& out) {
    return takeJob(lane.queue, out);
}

bool takeTask(StaffLoginLane& lane, StaffTask& out) {
    return takeFair(lane.queue, out);
}

template <class Lane>
void work(Lane& lane, const std::string& uri) {
    netcheck::nameThisThread("staff");
    Connection connection;
    for (StaffTask task; takeTask(lane, task);) {
        task.job(usable(connection, uri, task.queued));
        task = StaffTask{};  // what the job holds (a reply's ticket) goes now, not at the next job
    }
}

// The database server's clock, in Unix seconds: every collector counts the same window,
// whatever its own clock says.
constexpr const char* kServerNow = "CAST(EXTRACT(EPOCH FROM clock_timestamp()) AS BIGINT)";

std::string windowSeconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(LoginLimiter::kFailureWindow).count());
}

}  // namespace

StaffStore::~StaffStore() {
    stopStaffStore(*this);
}

void startStaffStore(StaffStore& store, const std::string& uri) {
    store.uri = uri;
    store.sessions.threads.emplace_back(work<StaffLane>, std::ref(store.sessions), store.uri);
    store.logins.threads.emplace_back(work<StaffLoginLane>, std::ref(store.logins), store.uri);
}

bool runStaff(StaffLane& lane, StaffJob job, bool followUp) {
    return pushJob(lane.queue, StaffTask{std::chrono::steady_clock::now(), std::move(job), {}},
                   followUp);
}

bool runStaffLogin(StaffLoginLane& lane, const std::string& client, StaffJob job,
                   std::function<void()> refuse) {
    return pushFair(lane.queue, client,
                    StaffTask{std::chrono::steady_clock::now(), std::move(job), std::move(refuse)});
}

bool runStaffFollowUp(StaffLoginLane& lane, StaffJob job) {
    return pushFirst(lane.queue, StaffTask{std::chrono::steady_clock::now(), std::move(job), {}});
}

void stopStaffStore(StaffStore& store) {
    stopJobs(store.logins.queue, store.logins.threads);
    stopJobs(store.sessions.queue, store.sessions.threads);
}

std::optional<bool> reserveSharedLogin(SqlConnection& db, const std::string& client) {
    // Once a minute, the rows whose window has passed go, so that many clients cannot grow
    // the table without bound.
    thread_local std::chrono::steady_clock::time_point lastSweep{};
    const auto now = std::chrono::steady_clock::now();
    static const std::string start = "(" + std::string(kServerNow) + " - " + windowSeconds() + ")";
    if (now - lastSweep >= kSweep) {
        static const std::string sweep = "DELETE FROM login_failures WHERE since <= " + start;
        if (!staffRun(db, sweep)) return std::nullopt;
        lastSweep = now;
    }
    // One statement, so that attempts arriving at several collectors at once are each counted
    // or refused against the same row: a window that has passed starts again at this attempt.
    static const std::string reserve =
        "INSERT INTO login_failures AS f (client, attempts, since) VALUES (?1, 1, " +
        std::string(kServerNow) +
        ") ON CONFLICT (client) DO UPDATE SET"
        " attempts = CASE WHEN f.since <= " +
        start +
        " THEN 1 ELSE f.attempts + 1 END,"
        " since = CASE WHEN f.since <= " +
        start +
        " THEN excluded.since ELSE f.since END"
        " WHERE f.since <= " +
        start + " OR f.attempts < ?2 RETURNING attempts";
    SqlRows rows;
    if (!staffRun(db, reserve, {sqlText(client), sqlInt(LoginLimiter::kMaxFailures)}, &rows))
        return std::nullopt;
    return !rows.rows.empty();
}

bool finishSharedLogin(SqlConnection& db, const std::string& client, LoginOutcome outcome) {
    switch (outcome) {
        case LoginOutcome::Failed:
            return true;
        case LoginOutcome::Succeeded:
            return staffRun(db, "DELETE FROM login_failures WHERE client = ?1", {sqlText(client)});
        case LoginOutcome::Unchecked:
            return staffRun(db, "UPDATE login_failures SET attempts = attempts - 1 WHERE client = ?1",
                          {sqlText(client)}) &&
                   staffRun(db, "DELETE FROM login_failures WHERE client = ?1 AND attempts <= 0",
                          {sqlText(client)});
    }
    return false;
}

std::optional<bool> sharedLoginsUsedUp(SqlConnection& db, const std::string& client) {
    static const std::string used = "SELECT 1 FROM login_failures WHERE client = ?1 AND since > (" +
                                    std::string(kServerNow) + " - " + windowSeconds() +
                                    ") AND attempts >= ?2";
    SqlRows rows;
    if (!staffRun(db, used, {sqlText(client), sqlInt(LoginLimiter::kMaxFailures)}, &rows))
        return std::nullopt;
    return !rows.rows.empty();
}

bool openSharedSession(SqlConnection& db, const std::string& digest, const std::string& passwordTag,
                       std::int64_t expires, std::int64_t now, const SignedIn& who) {
    // A login is rare: each clears the sessions that have expired and keeps at most
    // AdminSessions::kMaxSessions, those that would end last. Those of another password stay
    // (they are not live under this one): while a new password file is being copied to the
    // collectors, a login at one that still has the old file must not end the new sessions.
    return staffRun(db, "DELETE FROM staff_sessions WHERE expires <= ?1", {sqlInt(now)}) &&
           staffRun(db,
                  "INSERT INTO staff_sessions (id_digest, password_tag, expires, account,"
                  " account_version) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (id_digest) DO NOTHING",
                  {sqlText(digest), sqlText(who.account.empty() ? passwordTag : ""),
                   sqlInt(expires), sqlText(who.account), sqlInt(who.version)}) &&
           staffRun(db,
                  "DELETE FROM staff_sessions WHERE id_digest IN (SELECT id_digest FROM"
                  " staff_sessions ORDER BY expires DESC, id_digest OFFSET ?1)",
                  {sqlInt(static_cast<long long>(AdminSessions::kMaxSessions))});
}

std::optional<std::optional<SignedIn>> sharedSessionLive(SqlConnection& db,
                                                         const std::string& digest,
                                                         const std::string& passwordTag,
                                                         std::int64_t now) {
    SqlRows rows;
    // A password file's session has its tag and no account; a named account's, the reverse.
    if (!staffRun(db,
                "SELECT account, account_version FROM staff_sessions WHERE id_digest = ?1"
                " AND expires > ?3 AND ((account = '' AND password_tag = ?2 AND ?2 <> '')"
                " OR (account <> '' AND password_tag = ''))",
                {sqlText(digest), sqlText(passwordTag), sqlInt(now)}, &rows))
        return std::nullopt;
    if (rows.rows.empty()) return std::optional<SignedIn>{};
    return std::optional<SignedIn>{SignedIn{sqlRowText(rows, 0, 0), sqlRowInt(rows, 0, 1)}};
}

bool endSharedSessionsOf(SqlConnection& db, const std::string& passwordTag) {
    return staffRun(db, "DELETE FROM staff_sessions WHERE password_tag = ?1", {sqlText(passwordTag)});
}

bool endSharedSession(SqlConnection& db, const std::string& digest,
                      std::optional<SignedIn>* ended) {
    SqlRows rows;
    if (!staffRun(db,
                "DELETE FROM staff_sessions WHERE id_digest = ?1 RETURNING account, account_version",
                {sqlText(digest)}, &rows))
        return false;
    if (ended != nullptr && !rows.rows.empty())
        *ended = SignedIn{sqlRowText(rows, 0, 0), sqlRowInt(rows, 0, 1)};
    return true;
}

}  // namespace collector
