// What the staff pages and the scripts' API share, made once at start and handed to both: the
// password and its session key, the API tokens, the failed-login counts (a wrong token counts
// as a failed login), the page readers, the login hashing and, on PostgreSQL, the staff state
// that collectors on one database share. main owns it; the routes hold a reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "admin_auth.h"
#include "admin_sessions.h"
#include "api_tokens.h"
#include "flag_rule.h"
#include "hash_pool.h"
#include "public_resolvers.h"
#include "read_pool.h"
#include "staff_store.h"

namespace collector {

struct StaffSettings {
    std::string dbPath;
    std::string passwordFile;    // empty: no staff pages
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
};

struct StaffServices {
    bool pages = false;  // the password file is named: /admin/ exists
    bool api = false;    // the token file is named: /api/v1/ exists
    AdminSessions sessions;
    std::string sessionKey;
    ApiTokens tokens;
    LoginLimiter limiter;
    FlagRule flagRule;
    PublicResolvers publicResolvers;
    ReadPool reads;
    // On PostgreSQL the sessions and the failed-login counts live in the database, for every
    // collector on it (staff_store.h).
    StaffStore staff;
    // The threads hand work to each other (a login goes from the staff thread to the hashing
    // and back, a page from the staff thread to the readers): stopStaffServices stops them in
    // that order (hashes, staff, readers) once no request is open, before any member goes.
    HashPool hashes;
};

// Loads the password file and the session key (made when missing) and the token file, refusing
// each when others may read or change it, and starts what the named ones need: the readers,
// the hashing threads (pages only) and, on PostgreSQL, the threads of the shared staff state.
// Neither file named: starts nothing.
bool startStaffServices(StaffServices& services, const StaffSettings& settings,
                        std::string& error);

// Runs what is queued, then ends the threads; once no request is open.
void stopStaffServices(StaffServices& services);

}  // namespace collector
