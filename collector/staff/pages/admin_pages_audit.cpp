// The audit log for admins (/admin/audit, /admin/audit.csv): the newest entries first, filtered
// by account, action and local days, a page of rows at a time by id.
#include <cstring>

#include "admin_pages_parts.h"
#include "audit_log.h"
#include "csv.h"
#include "local_time.h"
#include "query_text.h"

namespace collector {

namespace {

constexpr int kAuditRows = 200;
constexpr int kAuditCsvRows = 100000;  // one CSV at most; older rows by before=ID

// The filter from the query; error says which value is not understood.
AuditFilter auditFilterOf(const Query& query, std::string& error) {
    // Reads the values in turn, and a later error replaces an earlier one: with a bad before and a
    // bad day, the message is about the day. Account and action are cut to a fixed number of bytes
    // and raise no error.
    AuditFilter f;
    f.account = getParam(query, "account").substr(0, 128);
    f.action = getParam(query, "action").substr(0, 64);
    const std::string before = getParam(query, "before");
    if (!before.empty()) {
        f.beforeId = parseCount(before, 0, 1LL << 62);
        // 0 stands for a value that was not understood, so a before that comes out as 0 is
        // refused. An absent before skips this and leaves the filter's default.
        if (f.beforeId == 0) error = "before 不是编号";
    }
    // Either day may be empty, which leaves validDay out for it. The conversion runs last, once
    // both days have passed, and fills the filter's from and to.
    const std::string first = getParam(query, "from"), last = getParam(query, "to");
    if ((!first.empty() && !validDay(first)) || (!last.empty() && !validDay(last)) ||
        !utcRangeOfLocalDays(first, last, f.from, f.to))
        error = "日期应为 YYYY-MM-DD";
    return f;
}

// The page's own address with query, for its links.
std::string auditHref(const char* path, const Query& query) {
    std::string href = path;
    // The length still equals the path's only before the first parameter is added: "/admin/audit"
    // has 12 characters, so the first one gets "?" and the longer text after it gets "&". An empty
    // query leaves the bare path.
    for (const auto& [name, value] : query)
        href += (href.size() == std::strlen(path) ? "?" : "&") + percentEncode(name) + "=" +
                percentEncode(value);
    return href;
}

// The days are shown from the query because the filter holds them converted to UTC. The form has
// no before field, so filtering again starts from the newest entry.
Html filterBox(const AuditFilter& f, const Query& query) {
    const auto field = [&](const char* name, const char* label, const std::string& value) {
        return el("label", {{"for", name}}, text(label)) +
               voidEl("input", {{"id", name}, {"name", name}, {"value", value}});
    };
    return el("form", {{"class", "filter"}, {"method", "get"}, {"action", "/admin/audit"}},
              field("account", "账号", f.account) + field("action", "操作", f.action) +
                  field("from", "从", getParam(query, "from")) +
                  field("to", "到", getParam(query, "to")) +
                  el("button", {{"type", "submit"}}, text("筛选")));
}

}  // namespace

HttpResponse auditPage(SqlConnection& db, const Query& query, const PageContext&) {
    std::string error;
    AuditFilter filter = auditFilterOf(query, error);
    if (!error.empty()) return messagePage(400, "筛选条件无效", error, true);
    filter.limit = kAuditRows;
    std::vector<AuditEntry> entries;
    if (!readAudit(db, filter, entries)) return failure();
    Html rows;
    for (const AuditEntry& e : entries)
        rows += el("tr", {}, td(text(localMinute(e.at)), "time") + td(text(e.account)) +
                                 td(text(e.client)) + td(text(e.action)) +
                                 td(shown(e.detail, kCellChars)) + tdNum(e.count));
    // The CSV link carries the whole query, before included, so from an older page the file starts
    // where that page starts.
    Html body = el("h1", {}, text("审计日志")) + filterBox(filter, query) +
                el("p", {}, el("a", {{"id", "csv"}, {"href", auditHref("/admin/audit.csv", query)}},
                               text("下载 CSV"))) +
                scrollTable("audit", headerRow({"时间", "账号", "客户端", "操作", "内容", "次数"}),
                            rows);
    // A full page is taken as a sign of older rows. When exactly 200 were left, the link leads to
    // an empty page.
    if (entries.size() == static_cast<std::size_t>(kAuditRows)) {
        Query next = query;
        // Replaces the before of the current page. Entries come newest first, so the last one has
        // the lowest id: rows 900 to 701 give before=701.
        next["before"] = std::to_string(entries.back().id);
        body += el("p", {}, el("a", {{"id", "older"}, {"href", auditHref("/admin/audit", next)}},
                               text("更早的记录")));
    }
    return pageResponse(200, "审计日志", body);
}

HttpResponse auditCSV(SqlConnection& db, const Query& query, const PageContext&) {
    std::string error;
    AuditFilter filter = auditFilterOf(query, error);
    // Errors here are plain text with a status, where auditPage answers with a page. The id column
    // gives the before value for fetching the rows that follow a file's last one.
    if (!error.empty()) return textResponse(400, error);
    filter.limit = kAuditCsvRows;
    std::vector<AuditEntry> entries;
    if (!readAudit(db, filter, entries)) return textResponse(500, "cannot read the audit log");
    std::vector<std::vector<std::string>> rows;
    for (const AuditEntry& e : entries)
        rows.push_back({std::to_string(e.id), isoLocal(e.at), e.account, e.client,
                        e.action, e.detail, std::to_string(e.count)});
    return csvResponse(
        csvTable({"id", "time", "account", "client", "action", "detail", "count"}, rows),
        "audit.csv");
}

}  // namespace collector
