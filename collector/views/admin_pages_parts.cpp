/*
 * Builds the pieces the staff pages share: whole replies, table cells, shortened values with
 * links, and paging. Values from the database or the request enter the markup through text() or as
 * el() attributes, and the pieces are joined as Html until pageResponse renders them. The school
 * link helpers and the paging helpers each work as a set, so a change to one affects the links and
 * row offsets its callers build.
 */
#include "admin_pages_parts.h"

#include <algorithm>
#include <cstdio>

#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

// A missing parameter and an empty one look the same to the caller; schoolOf uses find itself
// where the difference counts.
std::string getParam(const Query& q, const char* name) {
    const auto found = q.find(name);
    return found == q.end() ? "" : found->second;
}

HttpResponse pageResponse(int status, std::string_view title, const Html& body, bool loggedIn) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = renderPage(title, body, loggedIn);
    return r;
}

// filename goes between the quotes unchanged, so it must contain no quote or line break; the pages
// pass fixed names.
HttpResponse csvResponse(std::string body, const std::string& filename) {
    HttpResponse r;
    r.contentType = "text/csv; charset=utf-8";
    r.body = std::move(body);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

HttpResponse notFound(std::string_view what) {
    return pageResponse(404, "未找到",
                        el("h1", {}, text("未找到")) + el("p", {}, text(what)) +
                            el("p", {}, el("a", {{"href", "/admin/"}}, text("返回总览"))));
}

HttpResponse failure() {
    return pageResponse(500, "出错", el("h1", {}, text("读取数据库失败")));
}

// A whole of zero gives "0%" instead of dividing by zero; 1 of 3 gives "33.3%".
std::string share(long long part, long long whole) {
    if (whole <= 0) return "0%";
    char out[16];
    std::snprintf(out, sizeof out, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return out;
}

// The class comes only from kVerdictCodes, with "unknown" for any other code, so a stored value
// never becomes a class name.
Html verdictBadge(std::string_view code) {
    std::string cls = "unknown";
    for (const char* known : kVerdictCodes)
        if (code == known) cls = known;
    return el("span", {{"class", "verdict " + cls}}, text(verdictLabel(code)));
}

// A value that fits is returned alone; a cut one gets an ellipsis, which links to the full text
// when wholeHref is given.
Html shown(std::string_view value, std::size_t maxChars, const std::string& wholeHref) {
    const DisplayCut c = cutForDisplay(value, maxChars);
    Html out = text(c.text);
    if (!c.cut) return out;
    if (wholeHref.empty()) return out + el("span", {{"class", "cut"}}, text("…"));
    return out + el("a", {{"class", "cut"}, {"href", wholeHref}, {"title", "全文"}}, text("…"));
}

// The plain-text counterpart of shown, for the page title, where markup cannot go.
std::string shownTitle(std::string_view value) {
    const DisplayCut c = cutForDisplay(value, kCellChars);
    return std::string(c.text) + (c.cut ? "…" : "");
}

// Prefers the name, but only when it is complete and short enough for a link; otherwise a report
// id stands for the school that sent it. Returns empty when neither will do, and schoolLink then
// shows the name without a link.
std::string schoolQuery(std::string_view name, bool whole, long long report) {
    if (whole && name.size() <= kMaxNameInLink) return "name=" + percentEncode(name);
    if (report > 0) return "report=" + std::to_string(report);
    return "";
}

Html schoolLink(std::string_view name, bool whole, long long report) {
    const std::string q = schoolQuery(name, whole, report);
    if (q.empty()) return shown(name, kCellChars);
    return el("a", {{"href", "/admin/school?" + q}}, shown(name, kCellChars));
}

Html td(const Html& content, const char* cls) {
    if (cls == nullptr) return el("td", {}, content);
    return el("td", {{"class", cls}}, content);
}

Html tdNum(long long n) {
    return td(text(std::to_string(n)), "num");
}

Html headerRow(const std::vector<std::string>& labels) {
    Html cells;
    for (const std::string& l : labels) cells += el("th", {}, text(l));
    return el("tr", {}, cells);
}

Html scrollTable(const char* id, const Html& head, const Html& rows) {
    return el("div", {{"class", "scroll"}},
              el("table", {{"id", id}}, el("thead", {}, head), el("tbody", {}, rows)));
}

// Callers compute (page - 1) * kRowsPerPage from this and limit it to the last page themselves,
// since the total is not known here.
long long pageNumber(const Query& q) {
    return parseCount(getParam(q, "page"), 1, 1000000);
}

// Rounds up, and gives at least 1 so that an empty table still has a page: 0 and 50 rows give 1,
// 51 rows give 2.
long long lastPage(long long total) {
    return std::max(1LL, (total + kRowsPerPage - 1) / kRowsPerPage);
}

// base must already end in "?" or "&", because "page=N" is appended directly. page should be
// limited to lastPage(total) beforehand, or the text would show a page beyond the count.
Html pager(const std::string& base, long long page, long long total) {
    const long long pages = lastPage(total);
    Html out;
    if (page > 1)
        out += el("a", {{"rel", "prev"}, {"href", base + "page=" + std::to_string(page - 1)}},
                  text("上一页"));
    out += el("span", {},
              text("第 " + std::to_string(page) + " / " + std::to_string(pages) + " 页，共 " +
                   std::to_string(total) + " 条"));
    if (page < pages)
        out += el("a", {{"rel", "next"}, {"href", base + "page=" + std::to_string(page + 1)}},
                  text("下一页"));
    return el("nav", {{"class", "pages"}}, out);
}

}  // namespace collector
