// What a staff account with a scope reaches: its own schools' pages and reports, and an
// overview that lists only them. Every other page, download and API request is refused, so that
// a page written without the scope in mind cannot show another campus's data; a refusal reads
// the same whether the record asked for exists or not.
#include "scoped_pages.h"

#include "admin_pages_parts.h"
#include "admin_queries.h"
#include "query_text.h"
#include "school_name.h"

namespace collector {

namespace {

constexpr const char* kScopedPaths[] = {"/admin/", "/admin/school", "/admin/report",
                                        "/admin/report.csv", "/admin/report-raw"};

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

HttpResponse scopedOverview(SqlConnection& db, const std::set<std::string>& keys) {
    Html rows;
    for (const std::string& key : keys) {
        SqlRows found;
        if (!sqlRun(db, "SELECT display FROM school_groups WHERE key = ?1", {sqlText(key)},
                    &found))
            return failure();
        const std::string display = found.rows.empty() ? key : sqlRowText(found, 0, 0);
        rows += el("tr", {}, td(schoolLink(display, key, 0), "name"));
    }
    const Html body = el("h1", {}, text("我的学校")) +
                      scrollTable("scoped-schools", headerRow({"学校"}), rows);
    return pageResponse(200, "我的学校", body);
}

}  // namespace

bool scopedPath(const std::string& path) {
    for (const char* p : kScopedPaths)
        if (path == p) return true;
    return false;
}

HttpResponse outOfScope() {
    return messagePage(403, "已拒绝", "没有这一页或这条记录，或你的账号看不到它。", true);
}

std::optional<HttpResponse> scopedReply(SqlConnection& db, const std::string& path,
                                        const Query& query, const std::set<std::string>& keys) {
    if (!scopedPath(path)) return outOfScope();
    if (path == "/admin/") return scopedOverview(db, keys);
    std::set<std::string> asked;
    if (!keysOfRequest(db, path, query, asked)) return failure();
    if (asked.empty()) return outOfScope();
    for (const std::string& key : asked)
        if (!keys.contains(key)) return outOfScope();
    return std::nullopt;
}

}  // namespace collector
