// The filter of the list pages, the export and the API, as a query string names it:
// q (text within the school's name), from and to (local days YYYY-MM-DD, inclusive), verdict
// (ok | mismatch | failed | unknown) and carrier (the exit's carrier).
#pragma once

#include <map>
#include <string>

#include "admin_queries.h"

namespace collector {

// The five values as given, unchecked.
ReportFilter filterValues(const std::map<std::string, std::string>& query);

// false with error (for a 400) when a value is not usable: a malformed day, an unknown verdict.
bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error);

}  // namespace collector
