// What a staff account with a scope reaches. The lists, charts, the resolver page and the
// downloads are made under the scope (their filters hold it: filter_query.h); a page about one
// school or report is opened only when it is one of the scope's. Any other page is refused, so
// that a page added without the scope in mind shows nothing until it is listed here; a refusal
// reads the same whether the record asked for exists or not.
#include "scoped_pages.h"

#include <span>

#include "admin_pages_parts.h"
#include "admin_queries.h"
#include "query_text.h"
#include "school_name.h"

namespace collector {

namespace {

// The pages made under the scope as a whole.
constexpr const char* kScopedLists[] = {"/admin/", "/admin/daily.csv", "/admin/resolver"};
// The pages of one school or report, opened when the scope holds it.
constexpr const char* kScopedRecords[] = {"/admin/school", "/admin/report", "/admin/report.csv",
                                          "/admin/report-raw"};

bool listed(const std::string& path, std::span<const char* const> paths) {
    for (const char* p : paths)
        if (path == p) return true;
    return false;
}

// The group keys a school named in a query may be: by a report of it, its key or a name as
// sent. Empty when there is none.
bool keysOfRequest(SqlConnection& db, const std::string& path, const Query& query,
                   std::set<std::string>& out) {
    const auto report = query.find(path == "/admin/school" ? "report" : "id");
    if (report != query.end() || path != "/admin/school") {
        const long long id =
            report == query.end() ? 0 : parseCount(report->second, 0, 1LL << 53);
        const std::optional<std::string> key = id > 0 ? querySchoolOfReport(db, id) : std::nullopt;
        if (key) out.insert(*key);
        return true;
    }
    const std::string name = getParam(query, "name");
    StaffScope named{StaffScope::Kind::Schools, {name}, {}, {}};
    return name.empty() || scopeGroupKeys(db, named, out);
}

}  // namespace

bool scopedPath(const std::string& path) {
    return listed(path, kScopedLists) || listed(path, kScopedRecords);
}

HttpResponse outOfScope() {
    return messagePage(403, "已拒绝", "没有这一页或这条记录，或你的账号看不到它。", true);
}

std::optional<HttpResponse> scopedReply(SqlConnection& db, const std::string& path,
                                        const Query& query, const std::set<std::string>& keys) {
    if (listed(path, kScopedLists)) return std::nullopt;
    if (!listed(path, kScopedRecords)) return outOfScope();
    std::set<std::string> asked;
    if (!keysOfRequest(db, path, query, asked)) return failure();
    if (asked.empty()) return outOfScope();
    for (const std::string& key : asked)
        if (!keys.contains(key)) return outOfScope();
    return std::nullopt;
}

}  // namespace collector
