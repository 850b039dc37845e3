// The filter of the list pages, the export and the API, as a query string names it:
// q (text within the school's name), from and to (local days YYYY-MM-DD, inclusive), verdict
// (ok | mismatch | failed | unknown), carrier (the exit's carrier) and cause (a failed report's
// cause: timeout | nxdomain | servfail | no_address | socket | other).
#pragma once

#include <map>
#include <string>

namespace collector {

// The reports a page is about. Every member empty: all of them.
struct ReportFilter {
    std::string search;             // substring of the school's normal form (schoolKey of it)
    std::string firstDay, lastDay;  // local days "YYYY-MM-DD", inclusive; empty = open
    std::string verdict;            // "" or ok | mismatch | failed | unknown
    std::string exitCarrier;        // "" = any; the prefix table's label of the exit
    // "" or a failure cause's code (failure_cause.h): failed reports of that cause alone. Lists
    // of reports take it; the counts of the summaries, which keep no causes, leave it aside.
    std::string cause;
};

// The six values as given, unchecked.
ReportFilter filterValues(const std::map<std::string, std::string>& query);

// Whether the filter's values are usable (known verdict and cause, well-formed days); why not
// in error.
bool checkFilter(const ReportFilter& filter, std::string& error);

// false with error (for a 400) when a value is not usable: a malformed day, an unknown verdict.
bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error);

}  // namespace collector
