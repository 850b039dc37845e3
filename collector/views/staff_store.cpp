#include "staff_store.h"

#include <chrono>

#include "admin_sessions.h"
#include "pg_handles.h"
#include "pg_schema.h"
#include "thread_name.h"

namespace collector {

namespace {

// How often the rows of windows long past are cleared.
constexpr std::int64_t kSweepSeconds = 60;

struct Connection {
    PgConnection pg;
    SqlDb db;
    bool failed = false;
    std::chrono::steady_clock::time_point failedAt{};
};

// The connection for a job queued at queued, opened (again) when there is none or it broke;
// null while the server cannot be reached. A job that was queued before the last connect
// failed is answered at once, not made to wait for another: those queued while the server
// took its connect timeout to fail never each wait for one of their own.
SqlDb* usable(Connection& c, const std::string& uri, std::chrono::steady_clock::time_point queued) {
    if (c.pg != nullptr) {
        // A connection the server closed while it sat idle still looks open until it is read:
        // reading what is waiting finds out without a round trip. The first read takes the
        // server's goodbye (an error message), the second the end of the stream after it;
        // on a sound connection both find nothing.
        for (int i = 0; i < 2 && PQconsumeInput(c.pg.get()) == 1;) ++i;
        if (PQstatus(c.pg.get()) == CONNECTION_OK) return &c.db;
    }
    if (c.failed && queued < c.failedAt) return nullptr;
    c.db.pgStatements.clear();
    c.db.pg = nullptr;
    if (c.pg != nullptr) {
        PQreset(c.pg.get());
    } else {
        std::string error;
        c.pg = connectPostgres(uri, error);
    }
    if (c.pg == nullptr || PQstatus(c.pg.get()) != CONNECTION_OK) {
        c.failed = true;
        c.failedAt = std::chrono::steady_clock::now();
        return nullptr;
    }
    c.failed = false;
    c.db.pg = c.pg.get();
    return &c.db;
}

void work(StaffLane& lane, const std::string& uri) {
    netcheck::nameThisThread("staff");
    Connection connection;
    for (StaffTask task; takeJob(lane.queue, task);) task.job(usable(connection, uri, task.queued));
}

std::int64_t windowStart(std::int64_t now) {
    return now -
           std::chrono::duration_cast<std::chrono::seconds>(LoginLimiter::kFailureWindow).count();
}

}  // namespace

StaffStore::~StaffStore() {
    stopStaffStore(*this);
}

void startStaffStore(StaffStore& store, const std::string& uri) {
    store.uri = uri;
    for (StaffLane* lane : {&store.sessions, &store.logins})
        lane->threads.emplace_back(work, std::ref(*lane), store.uri);
}

bool runStaff(StaffLane& lane, StaffJob job, bool followUp) {
    return pushJob(lane.queue, StaffTask{std::chrono::steady_clock::now(), std::move(job)},
                   followUp);
}

void stopStaffStore(StaffStore& store) {
    stopJobs(store.logins.queue, store.logins.threads);
    stopJobs(store.sessions.queue, store.sessions.threads);
}

std::optional<bool> reserveSharedLogin(SqlDb& db, const std::string& client, std::int64_t now) {
    // Once a minute, the rows whose window has passed go, so that many clients cannot grow
    // the table without bound.
    thread_local std::int64_t lastSweep = 0;
    const std::int64_t start = windowStart(now);
    if (now - lastSweep >= kSweepSeconds) {
        if (!sqlRun(db, "DELETE FROM login_failures WHERE since <= ?1", {sqlInt(start)}))
            return std::nullopt;
        lastSweep = now;
    }
    // One statement, so that attempts arriving at several collectors at once are each counted
    // or refused against the same row: a window that has passed starts again at this attempt.
    SqlRows rows;
    if (!sqlRun(db,
                "INSERT INTO login_failures AS f (client, attempts, since) VALUES (?1, 1, ?2)"
                " ON CONFLICT (client) DO UPDATE SET"
                " attempts = CASE WHEN f.since <= ?3 THEN 1 ELSE f.attempts + 1 END,"
                " since = CASE WHEN f.since <= ?3 THEN excluded.since ELSE f.since END"
                " WHERE f.since <= ?3 OR f.attempts < ?4"
                " RETURNING attempts",
                {sqlText(client), sqlInt(now), sqlInt(start), sqlInt(LoginLimiter::kMaxFailures)},
                &rows))
        return std::nullopt;
    return !rows.rows.empty();
}

bool finishSharedLogin(SqlDb& db, const std::string& client, LoginOutcome outcome) {
    switch (outcome) {
        case LoginOutcome::Failed:
            return true;
        case LoginOutcome::Succeeded:
            return sqlRun(db, "DELETE FROM login_failures WHERE client = ?1", {sqlText(client)});
        case LoginOutcome::Unchecked:
            return sqlRun(db, "UPDATE login_failures SET attempts = attempts - 1 WHERE client = ?1",
                          {sqlText(client)}) &&
                   sqlRun(db, "DELETE FROM login_failures WHERE client = ?1 AND attempts <= 0",
                          {sqlText(client)});
    }
    return false;
}

std::optional<bool> sharedLoginsUsedUp(SqlDb& db, const std::string& client, std::int64_t now) {
    SqlRows rows;
    if (!sqlRun(
            db, "SELECT 1 FROM login_failures WHERE client = ?1 AND since > ?2 AND attempts >= ?3",
            {sqlText(client), sqlInt(windowStart(now)), sqlInt(LoginLimiter::kMaxFailures)}, &rows))
        return std::nullopt;
    return !rows.rows.empty();
}

bool openSharedSession(SqlDb& db, const std::string& digest, const std::string& passwordTag,
                       std::int64_t expires, std::int64_t now) {
    // A login is rare: each clears what has ended (expired, or opened under another password)
    // and keeps at most AdminSessions::kMaxSessions, those that would end last.
    return sqlRun(db, "DELETE FROM staff_sessions WHERE expires <= ?1 OR password_tag <> ?2",
                  {sqlInt(now), sqlText(passwordTag)}) &&
           sqlRun(db,
                  "INSERT INTO staff_sessions (id_digest, password_tag, expires)"
                  " VALUES (?1, ?2, ?3) ON CONFLICT (id_digest) DO NOTHING",
                  {sqlText(digest), sqlText(passwordTag), sqlInt(expires)}) &&
           sqlRun(db,
                  "DELETE FROM staff_sessions WHERE id_digest IN (SELECT id_digest FROM"
                  " staff_sessions ORDER BY expires DESC, id_digest OFFSET ?1)",
                  {sqlInt(static_cast<long long>(AdminSessions::kMaxSessions))});
}

std::optional<bool> sharedSessionLive(SqlDb& db, const std::string& digest,
                                      const std::string& passwordTag, std::int64_t now) {
    SqlRows rows;
    if (!sqlRun(db,
                "SELECT 1 FROM staff_sessions"
                " WHERE id_digest = ?1 AND password_tag = ?2 AND expires > ?3",
                {sqlText(digest), sqlText(passwordTag), sqlInt(now)}, &rows))
        return std::nullopt;
    return !rows.rows.empty();
}

bool endSharedSession(SqlDb& db, const std::string& digest) {
    return sqlRun(db, "DELETE FROM staff_sessions WHERE id_digest = ?1", {sqlText(digest)});
}

}  // namespace collector
