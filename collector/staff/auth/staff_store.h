// The staff's state that collectors on one PostgreSQL database share, kept in that database:
// the open sessions and the failed-login counts per client. A staff member's next request may
// reach another collector behind the load balancer; their session, and the limit on guesses,
// hold there too. On SQLite (one collector) both stay in the process (admin_sessions.h,
// admin_auth.h) and none of this runs.
//
// The statements run on a thread of their own with its own connection, never on an I/O thread:
// a server out of reach can take the connect timeout to answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin_auth.h"
#include "admin_sessions.h"
#include "fair_queue.h"
#include "job_queue.h"
#include "sql_connection.h"

namespace collector {

using StaffJob = std::function<void(SqlConnection* db)>;  // db null: the server is out of reach

struct StaffTask {
    std::chrono::steady_clock::time_point queued;
    StaffJob job;
    std::function<void()> refuse;  // a login attempt that gives its place up (answers 503)
};

// A thread with its own connection and queue.
struct StaffLane {
    JobQueue<StaffTask> queue{64};
    std::vector<std::thread> threads;
};

// The same for login attempts, which anyone may send at will: the queue is shared out by
// client (fair_queue.h), and the steps of logins under way go first.
struct StaffLoginLane {
    FairQueue<StaffTask> queue{64};
    std::vector<std::thread> threads;
};

struct StaffStore {
    std::string uri;  // empty: not started, the state is the process's own
    // Two lanes, so that a flood of logins (or of API tokens, counted as logins) fills only
    // its own queue, and staff already signed in still reach their pages.
    StaffLane sessions;     // the session checks of pages, and logouts
    StaffLoginLane logins;  // login attempts, their outcomes and the sessions they open

    StaffStore() = default;
    StaffStore(const StaffStore&) = delete;
    StaffStore& operator=(const StaffStore&) = delete;
    ~StaffStore();
};

inline bool staffShared(const StaffStore& store) {
    return !store.uri.empty();
}

void startStaffStore(StaffStore& store, const std::string& uri);

// False when the lane's queue is full or stopping (the caller answers 503). followUp: the next
// step of a login already under way (after its hash), refused only once stopping.
bool runStaff(StaffLane& lane, StaffJob job, bool followUp = false);

// A login attempt of client (limitKey); false when it finds no place (the caller answers 503).
// refuse answers it 503 should it give its place up to another client's later.
bool runStaffLogin(StaffLoginLane& lane, const std::string& client, StaffJob job,
                   std::function<void()> refuse);
// The next step of a login under way, ahead of new attempts; false only once stopping.
bool runStaffFollowUp(StaffLoginLane& lane, StaffJob job);

// Runs what is queued, then ends the threads.
void stopStaffStore(StaffStore& store);

// The statements, on the store's thread. nullopt or false: the statement failed (the server
// went away), which the caller answers as the database being unavailable.

// The client's attempt counted (true), or refused with nothing counted (false): as
// reserveLogin, but one row per client (limitKey) that every collector counts in.
// The window is counted on the database server's clock, the same for every collector.
std::optional<bool> reserveSharedLogin(SqlConnection& db, const std::string& client);
bool finishSharedLogin(SqlConnection& db, const std::string& client, LoginOutcome outcome);
// Whether the client's attempts are used up for now, counting nothing (a valid API token from
// such a client is refused too).
std::optional<bool> sharedLoginsUsedUp(SqlConnection& db, const std::string& client);

// Sessions by the digest of their id (sessionDigest, admin_auth.h), for the password whose tag
// they were opened with (passwordTag): one opened under another password is not live. A named
// account's session (who.account set) is opened with no tag and does not depend on the password
// file; its account's row is checked at each request instead.
bool openSharedSession(SqlConnection& db, const std::string& digest, const std::string& passwordTag,
                       std::int64_t expires, std::int64_t now, const SignedIn& who = {});
// nullopt: the statement failed; an empty inner value: no such live session.
std::optional<std::optional<SignedIn>> sharedSessionLive(SqlConnection& db,
                                                         const std::string& digest,
                                                         const std::string& passwordTag,
                                                         std::int64_t now);
// ended: who the session was for, when there was one.
bool endSharedSession(SqlConnection& db, const std::string& digest,
                      std::optional<SignedIn>* ended = nullptr);
// Ends every session opened under the password of passwordTag (the password file changed, or
// cannot be used).
bool endSharedSessionsOf(SqlConnection& db, const std::string& passwordTag);

}  // namespace collector
