// The staff pages' routes under /admin/ on the HTTPS listener: login, the pages, their CSV
// tables, the audit log and the stylesheet. Without a password file or named accounts
// (staff-accounts) none of them exist (404).
#pragma once

#include <chrono>
#include <string>

#include "router.h"
#include "admin_auth.h"
#include "admin_sessions.h"
#include "audit_trail.h"
#include "flag_rule.h"
#include "hash_pool.h"
#include "password_hash.h"
#include "public_resolvers.h"
#include "read_pool.h"
#include "staff_store.h"

namespace collector {

struct AdminSettings {
    std::string passwordFile;  // empty: only the named accounts sign in
    std::string sessionKeyFile;
    std::string dbPath;
    std::string readPath;  // where the pages' reads go: a replica, or dbPath ("")
    unsigned readThreads = 2;
    // Half the cores: a login flood then takes at most half the CPU. A staff login gets a place
    // while fewer than hashQueue clients wait, and waits for one login of each (a fraction of a
    // second each) at most.
    unsigned hashThreads = hashThreadsForCores();
    std::size_t hashQueue = 64;
    int ipv6PrefixBits = kDefaultIPv6LimitPrefix;    // the failed-login limit's client key
    std::chrono::milliseconds pageTimeLimit{10000};  // a page's queries at most; zero: none
    FlagRule flagRule;                               // when the pages mark a resolver 需修正
    PublicResolvers publicResolvers;                 // named on the pages; empty: none
    Argon2Cost hashCost;                             // of a password rehashed at login
    int auditRetentionDays = 365;
};

struct AdminViews {
    AdminSessions sessions;
    std::string sessionKey;
    LoginLimiter limiter;
    FlagRule flagRule;
    PublicResolvers publicResolvers;
    ReadPool reads;
    // On PostgreSQL the sessions and the failed-login counts live in the database, for every
    // collector on it (staff_store.h).
    StaffStore staff;
    // The threads hand work to each other (a login goes from the staff thread to the hashing
    // and back, a page from the staff thread to the readers): the service stops them in that
    // order (hashes, staff, readers) once no request is open, before any member is destroyed.
    HashPool hashes;
    Argon2Cost hashCost;
    // The audit log's writer (both engines): stopped after the hashing and the staff thread,
    // which queue entries to it.
    AuditTrail audit;
};

// The name the password file's account has in the audit log: not a valid account name, so
// that no named account can be taken for it.
inline constexpr const char* kPasswordFileAccount = "(password file)";

// Loads the password file (when named) and the session key (made when missing), refusing
// either when others may read or change it, and starts the readers, the hashing thread, the
// audit log's writer and, on PostgreSQL, the thread of the shared staff state.
bool startAdminViews(AdminViews& views, const AdminSettings& settings, std::string& error);

// views must outlive the router.
void addAdminRoutes(Router& router, AdminViews& views);

inline constexpr const char* kSessionCookie = "__Host-netcheck_admin";

}  // namespace collector
