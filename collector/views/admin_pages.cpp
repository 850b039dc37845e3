/*
 * Builds the staff pages and CSV downloads from what the queries return. A handler reads its
 * parameters, runs its queries, answers with failure() or notFound() when they give nothing to
 * show, and otherwise joins HTML cells or CSV rows. schoolCells and reportFields feed both forms
 * with plain text, which the HTML side has to escape. Pages cut long fields and mostly link to a
 * fuller copy, while the downloads ask for whole fields. Verdicts, report fields and columns are
 * matched by index across the tables here and the row types, so their orders must change together.
 */
#include "admin_pages.h"

#include <ctime>

#include "admin_queries.h"
#include "csv.h"
#include "html.h"
#include "query_text.h"

namespace collector {

namespace {

// The order is that of the verdict counts in the rows, so index 1 is the mismatches wherever
// counts are read. These words also serve as CSS classes; kVerdictNames holds the label for the
// same index.
constexpr const char* kVerdicts[] = {"ok", "mismatch", "failed", "unknown"};
constexpr const char* kVerdictNames[] = {"正常", "错配", "失败", "未知"};
// A school's reports as CSV at most; beyond it the page's own paging is the way.
constexpr long long kMaxCsvReports = 200000;

// How much of a field written by a report's sender a page shows, in characters: a table cell
// (room for a list of eight answers with their carriers), a field of the report page, and the
// routing table and raw body there. With at most 14 bytes of HTML per character (a control
// shown as "&lt;U+202E&gt;"), no page comes near 2 MiB whatever was sent.
constexpr std::size_t kCellChars = 256;
constexpr std::size_t kFieldChars = 2000;
constexpr std::size_t kBlockChars = 16000;
// Name servers listed on a school's page (most mismatches first); the CSV has them all.
constexpr long long kDnsRows = 50;
// The longest school name (bytes) put into a link's query; longer names are linked through
// one of their reports.
constexpr std::size_t kMaxNameInLink = 512;

// A missing parameter and an empty one both come back as "", so a caller that must tell them apart
// looks in the query itself, as schoolKey does for report.
std::string getParam(const Query& q, const char* name) {
    const auto found = q.find(name);
    return found == q.end() ? "" : found->second;
}

HttpResponse htmlResponse(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::move(body);
    return r;
}

// filename goes into the quoted header value without escaping, so it must hold no quote or line
// break; the callers pass fixed names or one built from a numeric id.
HttpResponse csvResponse(std::string body, const std::string& filename) {
    HttpResponse r;
    r.contentType = "text/csv; charset=utf-8";
    r.body = std::move(body);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

// what is escaped here, so callers pass plain text.
HttpResponse notFound(const std::string& what) {
    return htmlResponse(404, renderPage("未找到",
                                        "<h1>未找到</h1><p>" + escapeHTML(what) +
                                            "</p><p><a href=\"/admin/\">返回总览</a></p>",
                                        true));
}

HttpResponse failure() {
    return htmlResponse(500, renderPage("出错", "<h1>读取数据库失败</h1>", true));
}

// One decimal place: 1 of 3 gives "33.3%". A whole of zero gives "0%" rather than a division by
// zero.
std::string share(long long part, long long whole) {
    if (whole <= 0) return "0%";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// The class and label come from the tables above, never from the argument, so an unlisted verdict
// is shown as unknown and its text does not reach the page.
std::string verdictBadge(const std::string& verdict) {
    for (int v = 0; v < 4; ++v)
        if (verdict == kVerdicts[v])
            return std::string("<span class=\"verdict ") + kVerdicts[v] + "\">" + kVerdictNames[v] +
                   "</span>";
    return "<span class=\"verdict unknown\">未知</span>";
}

// The plain-text counterpart of verdictBadge, for CSV cells, with the same fallback for an
// unlisted verdict.
std::string verdictName(const std::string& verdict) {
    for (int v = 0; v < 4; ++v)
        if (verdict == kVerdicts[v]) return kVerdictNames[v];
    return "未知";
}

// Puts its text into the cell as it is: the caller must have escaped it, with escapeHTML or shown,
// or be passing markup it built itself.
std::string td(const std::string& escaped, const char* cls = nullptr) {
    return cls == nullptr ? "<td>" + escaped + "</td>"
                          : std::string("<td class=\"") + cls + "\">" + escaped + "</td>";
}

// text cut to maxChars characters and escaped; a cut ends in a visible mark, which links to
// wholeHref (where the whole value is) when there is one.
std::string shown(std::string_view text, std::size_t maxChars, const std::string& wholeHref = "") {
    const DisplayCut c = cutForDisplay(text, maxChars);
    std::string out = escapeHTML(c.text);
    if (!c.cut) return out;
    if (wholeHref.empty()) return out + "<span class=\"cut\">…</span>";
    return out + "<a class=\"cut\" href=\"" + escapeHTML(wholeHref) + "\" title=\"全文\">…</a>";
}

// The title of a page about text: cut like a cell, with the mark.
std::string shownTitle(std::string_view text) {
    const DisplayCut c = cutForDisplay(text, kCellChars);
    return std::string(c.text) + (c.cut ? "…" : "");
}

// How links name a school: by name when it is whole (read uncut) and short, otherwise through
// its newest report; empty when there is neither.
std::string schoolQuery(std::string_view name, bool whole, long long report) {
    // A cut name would look up a different school or none, so only a whole one may go into the
    // link. For example, a whole name of 600 bytes with newest report 42 is linked as "report=42".
    if (whole && name.size() <= kMaxNameInLink) return "name=" + percentEncode(name);
    if (report > 0) return "report=" + std::to_string(report);
    return "";
}

// name: what the link shows, the school's display name (its key or name by default).
std::string schoolLink(std::string_view key, bool whole, long long report,
                       std::string_view name = {}) {
    // key decides where the link leads and name only what it reads. When schoolQuery finds no way
    // to name the school, the text stands without a link.
    if (name.empty()) name = key;
    const std::string q = schoolQuery(key, whole, report);
    if (q.empty()) return shown(name, kCellChars);
    return "<a href=\"" + escapeHTML("/admin/school?" + q) + "\">" + shown(name, kCellChars) +
           "</a>";
}

// Returns plain text that may hold whatever the row holds, so callers escape it through shown.
std::string exitText(const ReportRow& r) {
    if (r.exitIP.empty()) return "";
    return r.exitIP + " (" + (r.exitCarrier.empty() ? "未知" : r.exitCarrier) + ")";
}

using Sort = SchoolSort;

Sort sortOf(const Query& q) {
    return schoolSortOf(getParam(q, "sort"), getParam(q, "dir"));
}

// The column of the overview's table that sort orders by (kSchoolHeader index; triage has
// none).
std::size_t sortColumn(const Sort& sort) {
    // A key with value 0 has no column: the subtraction wraps to the largest size_t, which equals
    // no column index, and no header gets an arrow.
    return static_cast<std::size_t>(sort.key) - 1;
}

// base must already end in '?' or '&', because "page=N" is appended directly.
std::string pager(const std::string& base, long long page, long long total) {
    // Rounds up: if kRowsPerPage were 50, 101 rows would give (101 + 49) / 50 = 3 pages. An empty
    // table still counts as one page, so the text never reads "1 / 0".
    const long long pages = std::max(1LL, (total + kRowsPerPage - 1) / kRowsPerPage);
    std::string out = "<div class=\"pages\">";
    if (page > 1)
        out += "<a rel=\"prev\" href=\"" + escapeHTML(base + "page=" + std::to_string(page - 1)) +
               "\">上一页</a>";
    out += "<span>第 " + std::to_string(page) + " / " + std::to_string(pages) + " 页，共 " +
           std::to_string(total) + " 条</span>";
    if (page < pages)
        out += "<a rel=\"next\" href=\"" + escapeHTML(base + "page=" + std::to_string(page + 1)) +
               "\">下一页</a>";
    return out + "</div>";
}

// The cells follow kSchoolHeader's order: name, report count, last time, four shares, exit count.
// They are plain text for both the overview's table and the CSV, so the page escapes them itself.
std::vector<std::string> schoolCells(const SchoolRow& s) {
    std::vector<std::string> cells = {s.school, std::to_string(s.reports), s.lastAt};
    for (long long v : s.verdicts) cells.push_back(share(v, s.reports));
    cells.push_back(std::to_string(s.exits));
    return cells;
}

// Column i is sorted by kSchoolSortKeys[i + 1], so adding or moving a column here also means
// changing schoolCells and the sort keys.
const std::vector<std::string> kSchoolHeader = {"学校", "报告数", "最近报告", "正常",
                                                "错配", "失败",   "未知",     "出口地址数"};

}  // namespace

// Returns count days, oldest first and ending with today: for 1 March of a leap year and a count
// of 3, that is 28 February, 29 February and 1 March. Text that does not parse gives an empty
// list, which chartDays reports as a failure.
std::vector<std::string> lastDays(const std::string& today, int count) {
    std::tm tm{};
    if (std::sscanf(today.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
        return {};
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Noon read as UTC: with no clock changes there, each step of 86400 seconds lands on the
    // neighbouring date.
    tm.tm_hour = 12;
    const std::time_t end = timegm(&tm);
    std::vector<std::string> days;
    for (int i = count - 1; i >= 0; --i) {
        const std::time_t t = end - static_cast<std::time_t>(i) * 86400;
        std::tm day{};
        gmtime_r(&t, &day);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &day);
        days.emplace_back(text);
    }
    return days;
}

namespace {

// Fills the gaps in the stored days, so the chart and the CSV have 30 rows even when no report
// came on some day. Callers must test ok before using the result, since after a failed query the
// days are still returned.
std::vector<DayCounts> chartDays(sqlite3* db, const std::string& today, bool& ok) {
    const std::vector<std::string> days = lastDays(today, 30);
    std::vector<DayCounts> stored;
    // The emptiness test comes first because front() on an empty list is undefined.
    ok = !days.empty() && queryDays(db, days.front(), stored);
    std::vector<DayCounts> out;
    std::size_t k = 0;
    // Walks both lists once, which needs the stored days in ascending order; comparing them as
    // text works because YYYY-MM-DD sorts by date. A day without a stored row gets zero counts.
    for (const std::string& day : days) {
        while (k < stored.size() && stored[k].day < day) ++k;
        out.push_back(k < stored.size() && stored[k].day == day ? stored[k] : DayCounts{day, {}});
    }
    return out;
}

}  // namespace

HttpResponse overviewPage(sqlite3* db, const Query& query, const std::string& today) {
    const Sort sort = sortOf(query);
    const long long page = parseCount(getParam(query, "page"), 1, 1000000);
    SchoolPage schools;
    bool daysOk = false;
    const std::vector<DayCounts> days = chartDays(db, today, daysOk);
    // Either failed read ends in the error page, so a chart or table with missing data is not
    // passed off as complete.
    if (!daysOk || !querySchools(db, ReportFilter{}, FlagRule{}, sort, (page - 1) * kRowsPerPage,
                                 kRowsPerPage, schools))
        return failure();

    long long total30 = 0;
    for (const DayCounts& d : days)
        for (long long c : d.counts) total30 += c;
    std::string body =
        "<h1>总览</h1><h2>最近 30 天每日报告数（共 " + std::to_string(total30) + " 份）</h2>";
    body += dailyChartSVG(days);
    body += "<p class=\"legend\">";
    for (int v = 0; v < 4; ++v)
        body += std::string("<span><span class=\"verdict ") + kVerdicts[v] + "\">" +
                kVerdictNames[v] + "</span></span>";
    body +=
        "</p><p class=\"downloads\"><a href=\"/admin/daily.csv\" download>下载每日数据 CSV</a></p>";

    body += "<h2>学校（" + std::to_string(schools.total) + " 所）</h2>";
    body +=
        "<p class=\"note\">错配：解析结果中没有出口运营商的地址，校园 DNS "
        "把学生引向了别的运营商。</p>";
    // Carried into the CSV link and the pager, so that the download and the next pages keep the
    // order now on screen.
    const std::string sortQuery =
        std::string("sort=") + kSchoolSortKeys[static_cast<std::size_t>(sort.key)] +
                                  "&dir=" + (sort.descending ? "desc" : "asc");
    body += "<p class=\"downloads\"><a href=\"" + escapeHTML("/admin/schools.csv?" + sortQuery) +
            "\" download>下载学校表 CSV</a></p>";
    body += "<table id=\"schools\"><thead><tr>";
    for (std::size_t i = 0; i < kSchoolHeader.size(); ++i) {
        const bool current = i == sortColumn(sort);
        // A click on the current column turns its order round; another column starts descending,
        // except the name column, which starts ascending. Sorted by report count descending, for
        // instance, that header links to "asc" and the last-report header to "desc".
        const bool nextDesc = current ? !sort.descending : i != 0;
        // The index is shifted by one because the first sort key belongs to an order that has no
        // column.
        const std::string href = std::string("/admin/?sort=") + kSchoolSortKeys[i + 1] +
                                 "&dir=" + (nextDesc ? "desc" : "asc");
        body += "<th data-key=\"" + std::string(kSchoolSortKeys[i + 1]) + "\"><a href=\"" +
                escapeHTML(href) + "\">" + kSchoolHeader[i] +
                (current ? (sort.descending ? " ▼" : " ▲") : "") + "</a></th>";
    }
    body += "</tr></thead><tbody>";
    for (const SchoolRow& s : schools.rows) {
        const std::vector<std::string> cells = schoolCells(s);
        body += "<tr>" + td(schoolLink(s.key, !s.cut, s.newestReport, s.school));
        // Starts at 1 because the name cell is written above as a link. Cell 2 is the last
        // report's time, the one cell here not styled as a number.
        for (std::size_t i = 1; i < cells.size(); ++i)
            body += td(escapeHTML(cells[i]), i == 2 ? nullptr : "num");
        body += "</tr>";
    }
    body += "</tbody></table>";
    body += pager("/admin/?" + sortQuery + "&", page, schools.total);
    return htmlResponse(200, renderPage("总览", body, true));
}

// Uses the page's sort parameters but ignores its page number: the query starts at row 0 with a
// limit of -1 in place of kRowsPerPage.
HttpResponse schoolsCSV(sqlite3* db, const Query& query) {
    const Sort sort = sortOf(query);
    SchoolPage schools;
    if (!querySchools(db, ReportFilter{}, FlagRule{}, sort, 0, -1, schools))
        return failure();
    std::vector<std::vector<std::string>> rows;
    for (const SchoolRow& s : schools.rows) rows.push_back(schoolCells(s));
    return csvResponse(csvTable(kSchoolHeader, rows), "schools.csv");
}

HttpResponse dailyCSV(sqlite3* db, const std::string& today) {
    bool ok = false;
    const std::vector<DayCounts> days = chartDays(db, today, ok);
    if (!ok) return failure();
    std::vector<std::vector<std::string>> rows;
    for (const DayCounts& d : days) {
        std::vector<std::string> row = {d.day};
        long long total = 0;
        for (long long c : d.counts) {
            row.push_back(std::to_string(c));
            total += c;
        }
        // The total is known only after the loop but belongs right after the date, as in the
        // header: counts 5, 2, 1, 0 give the date, 8, 5, 2, 1, 0.
        row.insert(row.begin() + 1, std::to_string(total));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable({"日期", "报告数", "正常", "错配", "失败", "未知"}, rows),
                       "daily.csv");
}

namespace {

// Shared by the school page and its CSV; the page adds one more column, the conclusion, after
// these.
const std::vector<std::string> kDnsHeader = {"首选 DNS", "报告数", "正常", "错配", "失败", "未知"};
const std::vector<std::string> kReportHeader = {"编号",     "时间",       "出口地址", "出口运营商",
                                                "出口网卡", "配置的 DNS", "解析结果", "诊断"};

// One cell per kReportHeader column, in that order; the numbers index fields as kFieldNames lists
// them. When there are no resolved answers, the raw c4_result (field 9) takes their place.
std::vector<std::string> reportCells(const ReportRow& r) {
    return {std::to_string(r.id),
            r.fields[0],
            r.exitIP,
            r.exitCarrier.empty() ? "未知" : r.exitCarrier,
            r.fields[8],
            r.fields[5],
            r.answers.empty() ? r.fields[9] : r.answers,
            verdictName(r.verdict)};
}

// The school a page is about: ?name=NAME, or ?report=ID for the school that sent report ID
// (how links name schools whose names are too long for a link). query: how its links name it.
struct SchoolKey {
    std::string name;
    std::string query;
};

// A report parameter wins over a name. The key's query repeats the form the request used, so the
// pager and CSV links of a school reached through a report keep working without its long name. A
// name is not looked up here, so callers still have to check that the school exists.
std::optional<SchoolKey> schoolKey(sqlite3* db, const Query& q) {
    const auto report = q.find("report");
    if (report == q.end()) {
        const std::string name = getParam(q, "name");
        return SchoolKey{name, "name=" + percentEncode(name)};
    }
    const long long id = parseCount(report->second, 0, 1LL << 53);
    std::optional<std::string> name = id > 0 ? querySchoolOfReport(db, id) : std::nullopt;
    if (!name) return std::nullopt;
    return SchoolKey{std::move(*name), "report=" + std::to_string(id)};
}

}  // namespace

HttpResponse schoolPage(sqlite3* db, const Query& query) {
    const std::optional<SchoolKey> key = schoolKey(db, query);
    const long long page = parseCount(getParam(query, "page"), 1, 1000000);
    // An unknown report id and a name without reports both end up empty here and give the same
    // 404.
    const std::optional<SchoolRow> school =
        key ? querySchool(db, key->name, ReportFilter{}, FlagRule{}) : std::nullopt;
    if (!school) return notFound("没有这所学校的报告");
    const std::string& name = key->name;
    // Bounds what the queries read of a field to what a cell can show, so a page of very long
    // reports does not load them whole.
    constexpr std::size_t prefix = displayPrefixBytes(kCellChars);
    std::vector<ResolverRow> servers;
    std::vector<ReportRow> reports;
    if (!querySchoolDNS(db, name, ReportFilter{}, FlagRule{}, kDnsRows, prefix, servers) ||
        !queryReports(db, ReportFilter{}, name, (page - 1) * kRowsPerPage, kRowsPerPage, prefix,
                      false, reports))
        return failure();
    // Fewer rows than the limit means the list is complete, and its size is the count: 12 rows
    // mean 12 servers. Only a full list of 50 needs the extra counting query, as there may be
    // more.
    const long long serverCount = static_cast<long long>(servers.size()) < kDnsRows
                                      ? static_cast<long long>(servers.size())
                                      : countSchoolDNS(db, name, ReportFilter{});

    std::string body = "<h1>" + shown(school->school, kCellChars) + "</h1>";
    body += "<p>报告 " + std::to_string(school->reports) + " 份，最近一次 " +
            escapeHTML(school->lastAt) + "，出口地址 " + std::to_string(school->exits) + " 个。";
    for (int v = 0; v < 4; ++v)
        body += std::string(" ") + kVerdictNames[v] + " " +
                std::to_string(school->verdicts[static_cast<std::size_t>(v)]);
    body += "</p>";

    body += "<h2>配置的 DNS（按首选计）</h2>";
    body += "<p class=\"downloads\"><a href=\"" +
            escapeHTML("/admin/school-dns.csv?" + key->query) +
            "\" download>下载 DNS 表 CSV</a></p>";
    if (serverCount > static_cast<long long>(servers.size()))
        body += "<p class=\"note\" id=\"dns-more\">共 " + std::to_string(serverCount) +
                " 个首选 DNS，这里列出错配最多的 " + std::to_string(servers.size()) +
                " 个；全部见 CSV。</p>";
    body += "<table id=\"dns\"><thead><tr>";
    for (const std::string& h : kDnsHeader) body += "<th>" + h + "</th>";
    body += "<th>结论</th></tr></thead><tbody>";
    for (const ResolverRow& d : servers) {
        // Index 1 is the mismatch count, so a single mismatched report is enough to mark the
        // server.
        const bool fix = d.verdicts[1] > 0;
        body += std::string("<tr") + (fix ? " class=\"fix\"" : "") + ">" +
                td(d.server.empty() ? "（无）" : shown(d.server, kCellChars), "text") +
                td(std::to_string(d.reports), "num");
        for (long long v : d.verdicts) body += td(std::to_string(v), "num");
        body += td(fix ? "<strong>需修正：把学生引向了别的运营商</strong>" : "");
        body += "</tr>";
    }
    body += "</tbody></table>";

    body += "<h2>报告</h2><p class=\"downloads\"><a href=\"" +
            escapeHTML("/admin/school-reports.csv?" + key->query) +
            "\" download>下载报告 CSV</a></p>";
    body +=
        "<table id=\"reports\"><thead><tr><th>时间</th><th>出口地址（运营商）</th>"
        "<th>出口网卡</th><th>配置的 DNS</th><th>解析结果（运营商）</th><th>诊断</th>"
        "</tr></thead><tbody>";
    for (const ReportRow& r : reports) {
        // Cut cells in this row link to the report's own page, which shows more of each field.
        const std::string href = "/admin/report?id=" + std::to_string(r.id);
        body += "<tr>" + td("<a href=\"" + href + "\">" + shown(r.fields[0], kCellChars) + "</a>") +
                td(shown(exitText(r), kCellChars, href), "text") +
                td(shown(r.fields[8], kCellChars, href), "text") +
                td(shown(r.fields[5], kCellChars, href), "text") +
                td(shown(r.answers.empty() ? r.fields[9] : r.answers, kCellChars, href), "text") +
                td(verdictBadge(r.verdict)) + "</tr>";
    }
    body += "</tbody></table>";
    // The total is the school's report count from querySchool, read with the same empty filter as
    // the list, so the page numbers fit the rows.
    body += pager("/admin/school?" + key->query + "&", page, school->reports);
    return htmlResponse(200, renderPage(shownTitle(school->school), body, true));
}

HttpResponse schoolReportsCSV(sqlite3* db, const Query& query) {
    const std::optional<SchoolKey> key = schoolKey(db, query);
    std::vector<ReportRow> reports;
    // Looked up first so that an unknown school gives a 404 rather than a CSV with only a header.
    if (!key || !querySchool(db, key->name, ReportFilter{}, FlagRule{}))
        return notFound("没有这所学校的报告");
    // Starts at the first report whatever page the link was on, and takes whole fields, up to
    // kMaxCsvReports rows.
    if (!queryReports(db, ReportFilter{}, key->name, 0, kMaxCsvReports, kWholeFields, false,
                      reports))
        return failure();
    std::vector<std::vector<std::string>> rows;
    for (const ReportRow& r : reports) rows.push_back(reportCells(r));
    return csvResponse(csvTable(kReportHeader, rows), "school-reports.csv");
}

HttpResponse schoolDnsCSV(sqlite3* db, const Query& query) {
    const std::optional<SchoolKey> key = schoolKey(db, query);
    std::vector<ResolverRow> servers;
    if (!key || !querySchool(db, key->name, ReportFilter{}, FlagRule{}))
        return notFound("没有这所学校的报告");
    // The limit of -1 stands where the school page passes kDnsRows, so servers left out of its
    // table are listed here.
    if (!querySchoolDNS(db, key->name, ReportFilter{}, FlagRule{}, -1, kWholeFields, servers))
        return failure();
    std::vector<std::vector<std::string>> rows;
    for (const ResolverRow& d : servers) {
        std::vector<std::string> row = {d.server, std::to_string(d.reports)};
        for (long long v : d.verdicts) row.push_back(std::to_string(v));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable(kDnsHeader, rows), "school-dns.csv");
}

namespace {

// Names ReportRow::fields by index; a field added there needs its name at the same place here, or
// reportFields reads the wrong label or past the end. Other functions pick fields by these numbers
// too, such as 2 for the school and 8 for the exit interface.
const char* const kFieldNames[] = {
    "接收时间 received_at", "来源地址 peer",      "学校 school",
    "本机地址 local_ip",    "公网地址 public_ip", "配置的 DNS configured_dns",
    "网卡 interfaces_info", "路由表 routes",      "出口网卡 outbound_if",
    "解析结果 c4_result",   "原始报文 raw_body"};

// Label and value pairs in plain text, for the report page, which escapes and cuts them, and for
// reportCSV, which writes them whole. The verdict is the stored word, not its Chinese label.
std::vector<std::vector<std::string>> reportFields(const ReportRow& r) {
    std::vector<std::vector<std::string>> rows = {{"编号 id", std::to_string(r.id)}};
    for (std::size_t i = 0; i < r.fields.size(); ++i) rows.push_back({kFieldNames[i], r.fields[i]});
    rows.push_back({"诊断 verdict", r.verdict});
    rows.push_back({"出口地址 exit", r.exitIP});
    rows.push_back({"出口运营商 exit carrier", r.exitCarrier});
    rows.push_back({"首选 DNS first name server", r.firstDNS});
    rows.push_back({"解析结果（已解析）answers", r.answers});
    return rows;
}

}  // namespace

HttpResponse reportPage(sqlite3* db, const Query& query) {
    const long long id = parseCount(getParam(query, "id"), 0, 1LL << 53);
    // One prefix is used for the whole row, so it is sized for the largest display, the routing
    // table and raw body; the shorter limit for other fields is applied by shown.
    constexpr std::size_t prefix = displayPrefixBytes(kBlockChars);
    const std::optional<ReportRow> report = id > 0 ? queryReport(db, id, prefix) : std::nullopt;
    if (!report) return notFound("没有这份报告");
    const ReportRow& r = *report;
    // A long field is cut; the whole of every field is in the raw body (and the CSV).
    const std::string raw = "/admin/report-raw?id=" + std::to_string(r.id);
    // A school name that fills the prefix may have been cut while reading, so only a shorter one
    // counts as whole; otherwise the link goes through this report's id.
    std::string body = "<h1>报告 " + std::to_string(r.id) + "</h1><p>" +
                       schoolLink(r.fields[2], r.fields[2].size() < prefix, r.id) + " · " +
                       verdictBadge(r.verdict) +
                       " · <a href=\"/admin/report.csv?id=" + std::to_string(r.id) +
                       "\" download>下载 CSV</a> · <a id=\"raw-link\" href=\"" + raw +
                       "\">原始报文（纯文本）</a></p><table id=\"fields\"><tbody>";
    for (const auto& row : reportFields(r)) {
        // Compared by label, so the skip relies on reportFields taking its labels from
        // kFieldNames.
        if (row[0] == kFieldNames[7] || row[0] == kFieldNames[10]) continue;  // below, as <pre>
        body += "<tr><th>" + escapeHTML(row[0]) + "</th>" +
                td(shown(row[1], kFieldChars, raw), "text") + "</tr>";
    }
    body += "</tbody></table><h2>路由表</h2><pre id=\"routes\">" +
            shown(r.fields[7], kBlockChars, raw) + "</pre><h2>原始报文</h2><pre id=\"raw\">" +
            shown(r.fields[10], kBlockChars, raw) + "</pre>";
    return htmlResponse(200, renderPage("报告 " + std::to_string(r.id), body, true));
}

// Returns the stored body uncut, as the target of the "…" links on the report page. An id of 0 is
// answered with a 404 without asking the database.
HttpResponse reportRawBody(sqlite3* db, const Query& query) {
    const long long id = parseCount(getParam(query, "id"), 0, 1LL << 53);
    std::optional<std::string> raw = id > 0 ? queryRawBody(db, id) : std::nullopt;
    if (!raw) return notFound("没有这份报告");
    // Plain text, never HTML, whatever the body holds (the admin replies also carry nosniff).
    HttpResponse r;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(*raw);
    // "inline" lets the browser show the text, and the name applies when it is saved. The id in it
    // is the parsed number, so no text from the request enters the header.
    r.headers.emplace_back("Content-Disposition",
                           "inline; filename=\"report-" + std::to_string(id) + ".json\"");
    return r;
}

// The report page's fields as a two-column table, read with kWholeFields, so nothing is cut as it
// is on the page.
HttpResponse reportCSV(sqlite3* db, const Query& query) {
    const long long id = parseCount(getParam(query, "id"), 0, 1LL << 53);
    const std::optional<ReportRow> report =
        id > 0 ? queryReport(db, id, kWholeFields) : std::nullopt;
    if (!report) return notFound("没有这份报告");
    return csvResponse(csvTable({"字段", "值"}, reportFields(*report)),
                       "report-" + std::to_string(report->id) + ".csv");
}

// The caller chooses the status, so the same form serves a first visit and a refused login; an
// empty error leaves the message out. The form posts a field named password to /admin/login, and
// the handler there depends on both names.
HttpResponse loginPage(int status, const std::string& error) {
    std::string body = "<h1>工作人员登录</h1>";
    if (!error.empty()) body += "<p class=\"error\" id=\"error\">" + escapeHTML(error) + "</p>";
    body +=
        "<form class=\"login\" method=\"post\" action=\"/admin/login\">"
        "<label for=\"password\">密码</label>"
        "<input id=\"password\" name=\"password\" type=\"password\" "
        "autocomplete=\"current-password\" "
        "required autofocus><button type=\"submit\">登录</button></form>";
    return htmlResponse(status, renderPage("登录", body, false));
}

}  // namespace collector
