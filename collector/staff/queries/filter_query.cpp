#include "filter_query.h"

#include "failure_cause.h"
#include "local_time.h"
#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

ReportFilter filterValues(const std::map<std::string, std::string>& query) {
    ReportFilter filter;
    filter.search = getParam(query, "q");
    filter.firstDay = getParam(query, "from");
    filter.lastDay = getParam(query, "to");
    filter.verdict = getParam(query, "verdict");
    filter.exitCarrier = getParam(query, "carrier");
    filter.cause = getParam(query, "cause");
    return filter;
}

bool checkFilter(const ReportFilter& f, std::string& error) {
    if (!f.verdict.empty() && verdictIndex(f.verdict) < 0) {
        error = "unknown verdict";
        return false;
    }
    bool known = false;
    causeOfCode(f.cause, known);
    if (!known) {
        error = "unknown cause";
        return false;
    }
    if ((!f.firstDay.empty() && !validDay(f.firstDay)) ||
        (!f.lastDay.empty() && !validDay(f.lastDay))) {
        error = "a day must be YYYY-MM-DD";
        return false;
    }
    return true;
}

bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error) {
    ReportFilter filter = filterValues(query);
    if (!checkFilter(filter, error)) return false;
    out = std::move(filter);
    return true;
}

}  // namespace collector
