// The staff pages' CSV files that can be large, streamed a block at a time on the page readers:
// every report under the list pages' filter (/admin/export.csv), the schools
// (/admin/schools.csv), and one school's reports and name servers (/admin/school-reports.csv,
// /admin/school-dns.csv; the school as ?key=, ?name= or ?report=ID).
#pragma once

#include <string>

#include "filter_query.h"
#include "flag_rule.h"
#include "http_message.h"
#include "read_pool.h"

namespace collector {

bool isStreamedDownload(const std::string& path);

// Answers a request for one of them, holding to the account's scope; the caller has checked
// the staff session. A school the scope does not hold is not found (404).
void serveDownload(ReadPool& reads, const FlagRule& rule, const GroupScope& scope,
                   const HttpRequest& request, Responder respond);

}  // namespace collector
