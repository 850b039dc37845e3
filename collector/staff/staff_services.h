// What the staff pages and the scripts' API share, made once at start and handed to both: the
// password and its session key, the API tokens, the failed-login counts (a wrong token counts
// as a failed login), the page readers, the login hashing, the audit log's writer and, on
// PostgreSQL, the staff state that collectors on one database share. main owns it; the routes
// hold a reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "admin_auth.h"
#include "admin_sessions.h"
#include "api_tokens.h"
#include "audit_trail.h"
#include "flag_rule.h"
#include "hash_pool.h"
#include "password_hash.h"
#include "public_resolvers.h"
#include "read_pool.h"
#include "staff_store.h"

namespace collector {

struct StaffSettings {
    std::string dbPath;
    std::string readPath;        // where the reads go: a replica, or dbPath ("")
    std::string passwordFile;    // empty: only the named accounts sign in, if any
    bool accounts = false;       // the named accounts sign in (staff-accounts)
    std::string sessionKeyFile;  // the pages' session key
    std::string tokenFile;       // empty: no API
    unsigned readThreads = 2;
    // Half the cores: a login flood then takes at most half the CPU. A staff login gets a place
    // while fewer than hashQueue clients wait, and waits for one login of each (a fraction of a
    // second each) at most.
    unsigned hashThreads = hashThreadsForCores();
    std::size_t hashQueue = 64;
    std::chrono::milliseconds pageTimeLimit{10000};  // a page's queries at most; zero: none
    FlagRule flagRule;                               // when a resolver is marked 需修正
    PublicResolvers publicResolvers;                 // named on the pages; empty: none
    Argon2Cost hashCost;                             // of a password rehashed at login
    int auditRetentionDays = 365;
};

struct StaffServices {
    bool pages = false;  // the password file or the named accounts: /admin/ exists
    bool api = false;    // the token file is named: /api/v1/ exists
    AdminSessions sessions;
    std::string sessionKey;
    ApiTokens tokens;
    LoginLimiter limiter;
    FlagRule flagRule;
    PublicResolvers publicResolvers;
    Argon2Cost hashCost;
    ReadPool reads;
    // With a replica for the reads (db-read), the checks of an account's row (disabled, role,
    // scope) read the primary on threads of their own, so that a disable stops the account's
    // sessions and tokens at once, however far the replica lags (accountReads).
    ReadPool accounts;
    // On PostgreSQL the sessions and the failed-login counts live in the database, for every
    // collector on it (staff_store.h).
    StaffStore staff;
    // The threads hand work to each other (a login goes from the staff thread to the hashing
    // and back, a page from the staff thread to the readers): stopStaffServices stops them in
    // that order (hashes, staff, readers) once no request is open, before any member goes.
    HashPool hashes;
    // The audit log's writer (both engines): stopped after the hashing and the staff thread,
    // which queue entries to it.
    AuditTrail audit;
};

// Where an account's row is read: the primary's threads when the pages read a replica, else
// the page readers.
inline ReadPool& accountReads(StaffServices& services) {
    return services.accounts.threads.empty() ? services.reads : services.accounts;
}

// Loads the password file and the session key (made when missing) and the token file, refusing
// each when others may read or change it, and starts what the pages or the API need: the
// readers, the hashing threads (pages only), the audit log's writer and, on PostgreSQL, the
// threads of the shared staff state. Neither: starts nothing.
bool startStaffServices(StaffServices& services, const StaffSettings& settings,
                        std::string& error);

// Runs what is queued, then ends the threads; once no request is open.
void stopStaffServices(StaffServices& services);

}  // namespace collector
