// The read-only JSON API for staff scripts under /api/v1/ on the HTTPS listener, behind bearer
// tokens (api_tokens.h). Its reads run on the staff pages' readers with their limits (queue,
// time limit), and a wrong token counts as a failed staff login of its client.
//   GET /api/v1/schools    schools under the filter, sorted as the overview (offset, limit)
//   GET /api/v1/school     one school (?key=, ?name= or ?report=ID) with its resolvers
//   GET /api/v1/reports    reports under the filter in id order, ?after=ID&limit=N; "next"
//   GET /api/v1/resolver   one name server address (?address=) across the schools
// Without a token file none of it exists (404).
#pragma once

#include "router.h"
#include "staff_services.h"

namespace collector {

// views must outlive the router.
void addApiV1Routes(Router& router, StaffServices& views);

}  // namespace collector
