// The read-only JSON API for staff scripts under /api/v1/ on the HTTPS listener, behind bearer
// tokens (api_tokens.h). Its reads run on the staff pages' readers with their limits (queue,
// time limit), and a wrong token counts as a failed staff login of its client.
//   GET /api/v1/schools    schools under the filter, sorted as the overview (offset, limit)
//   GET /api/v1/school     one school (?key=, ?name= or ?report=ID) with its resolvers
//   GET /api/v1/reports    reports under the filter in id order, ?after=ID&limit=N; "next"
//   GET /api/v1/resolver   one name server address (?address=) across the schools
// Without a token file none of it exists (404).
#pragma once

#include <string>

#include <chrono>

#include "router.h"
#include "admin_auth.h"
#include "admin_routes.h"
#include "api_tokens.h"
#include "flag_rule.h"
#include "read_pool.h"
#include "staff_store.h"

namespace collector {

struct ApiViews {
    ApiTokens tokens;
    FlagRule rule;
    ReadPool* reads = nullptr;        // the staff pages' readers
    LoginLimiter* limiter = nullptr;  // the staff logins' failure counts
    StaffStore* staff = nullptr;      // the same, shared, on PostgreSQL
    AuditTrail* audit = nullptr;      // the staff pages' audit log
};

struct ApiSettings {
    std::string tokenFile;
    FlagRule rule;
    // For the readers when the staff pages are off (they are started here then).
    std::string dbPath;
    std::string readPath;  // where the reads go: a replica, or dbPath ("")
    unsigned readThreads = 2;
    int ipv6PrefixBits = kDefaultIPv6LimitPrefix;
    std::chrono::milliseconds pageTimeLimit{10000};
    int auditRetentionDays = 365;  // for the audit log when the staff pages are off
};

// Loads the token file (refused as the password file is when others may read or change it) and
// takes the staff pages' readers and login limiter from admin, starting the readers when the
// pages are off.
bool startApiViews(ApiViews& views, const ApiSettings& settings, AdminViews& admin,
                   std::string& error);

// views must outlive the router.
void addApiV1Routes(Router& router, ApiViews& views);

}  // namespace collector
