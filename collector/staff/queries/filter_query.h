// The filter of the list pages, the export and the API, as a query string names it:
// q (text within the school's name), from and to (local days YYYY-MM-DD, inclusive), verdict
// (ok | mismatch | failed | unknown), carrier (the exit's carrier) and cause (a failed report's
// cause: timeout | nxdomain | servfail | no_address | socket | other). Read and checked once
// (parseFilter); the queries take the typed values as they are.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "failure_cause.h"
#include "verdict.h"

namespace collector {

// The school groups a request may see: every one, or those of ids alone (a staff account's
// scope, resolved at each request). Every query that takes the filter holds to it, bound as one
// value, so a page or answer built on the queries cannot reach past it.
struct GroupScope {
    bool all = true;
    std::vector<long long> ids;  // sorted, once each; only when !all

    bool holds(long long id) const;
};

// Just the groups of ids (any order, repeats allowed).
GroupScope onlyGroups(std::vector<long long> ids);

// The reports a page is about. Every member empty: all of them.
struct ReportFilter {
    std::string search;     // as given: what the form shows again and links carry
    std::string searchKey;  // schoolKey(search), made once: what the queries look for in keys
    std::string firstDay, lastDay;   // checked local days "YYYY-MM-DD", inclusive; empty = open
    std::optional<Verdict> verdict;  // none: any
    std::string exitCarrier;         // "" = any; the prefix table's label of the exit
    // None: any; else failed reports of that cause alone. Lists of reports take it; the counts
    // of the summaries, which keep no causes, leave it aside.
    FailureCause cause = FailureCause::None;
    // Not from the query string: who asks (set by the route from the account).
    GroupScope scope;
};

// Sets the filter's search and, once, its normal form: a filter made by hand (a download of
// one school, a test) searches through this, so that the two never disagree.
void searchFor(ReportFilter& filter, std::string text);

// Which value of a query string's filter cannot be used (the first one found).
enum class FilterFault { None, FirstDay, LastDay, Verdict, Cause };

// Reads the six values once, checking and typing each. A value that cannot be used is named in
// the return and left out (a malformed day stays as given, for a form to show it again; a
// filter with a fault is never queried).
FilterFault parseFilter(const std::map<std::string, std::string>& query, ReportFilter& out);

// The fault as the API and the downloads name it: "unknown verdict", "a day must be ...".
const char* filterFaultText(FilterFault fault);

// false with error (for a 400) when a value is not usable: a malformed day, an unknown verdict.
bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error);

// The filter's verdict and cause as a query string names them ("" for any).
const char* verdictCode(const ReportFilter& filter);
const char* causeCodeOf(const ReportFilter& filter);

}  // namespace collector
