#include "filter_query.h"

namespace collector {

bool filterFromQuery(const std::map<std::string, std::string>& query, ReportFilter& out,
                     std::string& error) {
    const auto value = [&query](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    ReportFilter filter;
    filter.search = value("q");
    filter.firstDay = value("from");
    filter.lastDay = value("to");
    filter.verdict = value("verdict");
    filter.exitCarrier = value("carrier");
    if (!checkFilter(filter, error)) return false;
    out = std::move(filter);
    return true;
}

}  // namespace collector
