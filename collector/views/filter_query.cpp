/*
 * Reads the filter's five values from a parsed query string; filterFromQuery also has checkFilter
 * accept them before the caller gets them.
 */
#include "filter_query.h"

#include "query_text.h"

namespace collector {

ReportFilter filterValues(const std::map<std::string, std::string>& query) {
    ReportFilter filter;
    filter.search = getParam(query, "q");
    filter.firstDay = getParam(query, "from");
    filter.lastDay = getParam(query, "to");
    filter.verdict = getParam(query, "verdict");
    filter.exitCarrier = getParam(query, "carrier");
    return filter;
}

bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error) {
    // Built in a local, so out keeps its old value when the check fails.
    ReportFilter filter = filterValues(query);
    if (!checkFilter(filter, error)) return false;
    out = std::move(filter);
    return true;
}

}  // namespace collector
