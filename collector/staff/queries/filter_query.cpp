/*
 * Turns the decoded parameters of a query string into a typed ReportFilter and names its verdict
 * and cause back as codes. parseFilter does the reading and returns the first unusable value it
 * meets, while filterFromQuery wraps it for callers that must refuse such input. The school scope
 * is not read from the query, and its lookup relies on the sorted ids that onlyGroups produces.
 */
#include "filter_query.h"

#include <algorithm>

#include "local_time.h"
#include "query_text.h"
#include "school_name.h"
#include "verdict_labels.h"

namespace collector {

bool GroupScope::holds(long long id) const {
    return all || std::binary_search(ids.begin(), ids.end(), id);
}

// An empty list gives a scope that holds no group, since all is false; {7, 3, 7} becomes {3, 7}.
GroupScope onlyGroups(std::vector<long long> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return GroupScope{false, std::move(ids)};
}

void searchFor(ReportFilter& filter, std::string text) {
    // The key is made first because the next line moves text away.
    filter.searchKey = text.empty() ? "" : schoolKey(text);
    filter.search = std::move(text);
}

FilterFault parseFilter(const std::map<std::string, std::string>& query, ReportFilter& out) {
    ReportFilter filter;
    FilterFault fault = FilterFault::None;
    // Keeps the earliest fault: with a bad from and an unknown verdict, FirstDay is returned.
    const auto note = [&fault](FilterFault found) {
        if (fault == FilterFault::None) fault = found;
    };
    searchFor(filter, getParam(query, "q"));
    filter.firstDay = getParam(query, "from");
    filter.lastDay = getParam(query, "to");
    if (!filter.firstDay.empty() && !validDay(filter.firstDay)) note(FilterFault::FirstDay);
    if (!filter.lastDay.empty() && !validDay(filter.lastDay)) note(FilterFault::LastDay);
    const std::string verdict = getParam(query, "verdict");
    const int v = verdictIndex(verdict);
    if (v >= 0) filter.verdict = static_cast<Verdict>(v);
    if (!verdict.empty() && v < 0) note(FilterFault::Verdict);
    filter.exitCarrier = getParam(query, "carrier");
    bool known = false;
    filter.cause = causeOfCode(getParam(query, "cause"), known);
    if (!known) note(FilterFault::Cause);
    // Replaces out whole, even on a fault, and its scope goes back to the default of all groups,
    // so a caller sets the scope after this call.
    out = std::move(filter);
    return fault;
}

const char* filterFaultText(FilterFault fault) {
    switch (fault) {
        case FilterFault::None:
            return "";
        case FilterFault::FirstDay:
        case FilterFault::LastDay:
            return "a day must be YYYY-MM-DD";
        case FilterFault::Verdict:
            return "unknown verdict";
        case FilterFault::Cause:
            return "unknown cause";
    }
    return "";
}

bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error) {
    ReportFilter filter;
    // Parsed into a local so that out keeps its old value when there is a fault.
    const FilterFault fault = parseFilter(query, filter);
    if (fault != FilterFault::None) {
        error = filterFaultText(fault);
        return false;
    }
    out = std::move(filter);
    return true;
}

const char* verdictCode(const ReportFilter& filter) {
    return filter.verdict ? kVerdictCodes[static_cast<std::size_t>(*filter.verdict)] : "";
}

const char* causeCodeOf(const ReportFilter& filter) {
    return causeCode(filter.cause);
}

}  // namespace collector
