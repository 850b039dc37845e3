// The staff pages' CSV files that can be large, streamed a block at a time on the page readers:
// every report under the list pages' filter (/admin/export.csv), the schools
// (/admin/schools.csv), and one school's reports and name servers (/admin/school-reports.csv,
// /admin/school-dns.csv; the school as ?key=, ?name= or ?report=ID).
#pragma once

#include <string>

#include "http_message.h"
#include "flag_rule.h"
#include "read_pool.h"

namespace collector {

bool isStreamedDownload(const std::string& path);

// Answers a request for one of them; the caller has checked the staff session.
void serveDownload(ReadPool& reads, const FlagRule& rule, const HttpRequest& request,
                   Responder respond);

}  // namespace collector
