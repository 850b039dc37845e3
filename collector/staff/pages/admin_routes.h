// The staff pages' routes under /admin/ on the HTTPS listener: login, the pages, their CSV
// tables, the audit log and the stylesheet. Without a password file or named accounts
// (staff-accounts) none of them exist (404).
#pragma once

#include "router.h"
#include "staff_services.h"

namespace collector {

// The name the password file's account has in the audit log: not a valid account name, so
// that no named account can be taken for it.
inline constexpr const char* kPasswordFileAccount = "(password file)";

// views must outlive the router.
void addAdminRoutes(Router& router, StaffServices& views);

inline constexpr const char* kSessionCookie = "__Host-netcheck_admin";

}  // namespace collector
