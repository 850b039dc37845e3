// The staff pages' routes under /admin/ on the HTTPS listener: login, the pages, their CSV
// tables and the stylesheet. Without a password file none of them exist (404).
#pragma once

#include "router.h"
#include "staff_services.h"

namespace collector {

// views must outlive the router.
void addAdminRoutes(Router& router, StaffServices& views);

inline constexpr const char* kSessionCookie = "__Host-netcheck_admin";

}  // namespace collector
