// The staff pages' routes under /admin/ on the HTTPS listener: login, the pages, their CSV
// tables and the stylesheet. Without a password file none of them exist (404).
#pragma once

#include <chrono>
#include <string>

#include "../server/router.h"
#include "admin_auth.h"
#include "read_pool.h"

namespace collector {

struct AdminSettings {
    std::string passwordFile;
    std::string sessionKeyFile;
    std::string dbPath;
    unsigned readThreads = 2;
    std::chrono::milliseconds pageTimeLimit{10000};  // a page's queries at most; zero: none
};

struct AdminViews {
    PasswordHash password;
    std::string sessionKey;
    LoginLimiter limiter;
    ReadPool reads;
};

// Loads the password file and the session key (made when missing) and starts the readers.
bool startAdminViews(AdminViews& views, const AdminSettings& settings, std::string& error);

// views must outlive the router.
void addAdminRoutes(Router& router, AdminViews& views);

inline constexpr const char* kSessionCookie = "__Host-netcheck_admin";

}  // namespace collector
