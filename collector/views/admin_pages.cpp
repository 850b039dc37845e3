#include "admin_pages.h"

#include <ctime>

#include "admin_queries.h"
#include "csv.h"
#include "html.h"
#include "query_text.h"

namespace collector {

namespace {

constexpr const char* kVerdicts[] = {"ok", "mismatch", "failed", "unknown"};
constexpr const char* kVerdictNames[] = {"正常", "错配", "失败", "未知"};
// A school's reports as CSV at most; beyond it the page's own paging is the way.
constexpr long long kMaxCsvReports = 200000;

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

HttpResponse csvResponse(std::string body, const std::string& filename) {
    HttpResponse r;
    r.contentType = "text/csv; charset=utf-8";
    r.body = std::move(body);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

HttpResponse notFound(const std::string& what) {
    return htmlResponse(404, renderPage("未找到",
                                        "<h1>未找到</h1><p>" + escapeHTML(what) +
                                            "</p><p><a href=\"/admin/\">返回总览</a></p>",
                                        true));
}

HttpResponse failure() {
    return htmlResponse(500, renderPage("出错", "<h1>读取数据库失败</h1>", true));
}

std::string share(long long part, long long whole) {
    if (whole <= 0) return "0%";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string verdictBadge(const std::string& verdict) {
    for (int v = 0; v < 4; ++v)
        if (verdict == kVerdicts[v])
            return std::string("<span class=\"verdict ") + kVerdicts[v] + "\">" + kVerdictNames[v] +
                   "</span>";
    return "<span class=\"verdict unknown\">未知</span>";
}

std::string verdictName(const std::string& verdict) {
    for (int v = 0; v < 4; ++v)
        if (verdict == kVerdicts[v]) return kVerdictNames[v];
    return "未知";
}

std::string td(const std::string& escaped, const char* cls = nullptr) {
    return cls == nullptr ? "<td>" + escaped + "</td>"
                          : std::string("<td class=\"") + cls + "\">" + escaped + "</td>";
}

std::string schoolLink(const std::string& school) {
    return "<a href=\"/admin/school?name=" + percentEncode(school) + "\">" + escapeHTML(school) +
           "</a>";
}

std::string exitText(const ReportRow& r) {
    if (r.exitIP.empty()) return "";
    return r.exitIP + " (" + (r.exitCarrier.empty() ? "未知" : r.exitCarrier) + ")";
}

struct Sort {
    std::size_t key = 2;  // newest report first
    bool descending = true;
};

Sort sortOf(const Query& q) {
    Sort sort;
    const std::string key = getParam(q, "sort");
    for (std::size_t i = 0; i < kSchoolSortKeys.size(); ++i)
        if (key == kSchoolSortKeys[i]) sort.key = i;
    const std::string dir = getParam(q, "dir");
    if (dir == "asc") sort.descending = false;
    if (dir == "desc") sort.descending = true;
    return sort;
}

std::string pager(const std::string& base, long long page, long long total) {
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

std::vector<std::string> schoolCells(const SchoolRow& s) {
    std::vector<std::string> cells = {s.school, std::to_string(s.reports), s.lastAt};
    for (long long v : s.verdicts) cells.push_back(share(v, s.reports));
    cells.push_back(std::to_string(s.exits));
    return cells;
}

const std::vector<std::string> kSchoolHeader = {"学校", "报告数", "最近报告", "正常",
                                                "错配", "失败",   "未知",     "出口地址数"};

}  // namespace

std::vector<std::string> lastDays(const std::string& today, int count) {
    std::tm tm{};
    if (std::sscanf(today.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
        return {};
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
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

std::vector<DayCounts> chartDays(sqlite3* db, const std::string& today, bool& ok) {
    const std::vector<std::string> days = lastDays(today, 30);
    std::vector<DayCounts> stored;
    ok = !days.empty() && queryDays(db, days.front(), stored);
    std::vector<DayCounts> out;
    std::size_t k = 0;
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
    if (!daysOk || !querySchools(db, sort.key, sort.descending, (page - 1) * kRowsPerPage,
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
    const std::string sortQuery = std::string("sort=") + kSchoolSortKeys[sort.key] +
                                  "&dir=" + (sort.descending ? "desc" : "asc");
    body += "<p class=\"downloads\"><a href=\"" + escapeHTML("/admin/schools.csv?" + sortQuery) +
            "\" download>下载学校表 CSV</a></p>";
    body += "<table id=\"schools\"><thead><tr>";
    for (std::size_t i = 0; i < kSchoolHeader.size(); ++i) {
        const bool current = i == sort.key;
        const bool nextDesc = current ? !sort.descending : i != 0;
        const std::string href = std::string("/admin/?sort=") + kSchoolSortKeys[i] +
                                 "&dir=" + (nextDesc ? "desc" : "asc");
        body += "<th data-key=\"" + std::string(kSchoolSortKeys[i]) + "\"><a href=\"" +
                escapeHTML(href) + "\">" + kSchoolHeader[i] +
                (current ? (sort.descending ? " ▼" : " ▲") : "") + "</a></th>";
    }
    body += "</tr></thead><tbody>";
    for (const SchoolRow& s : schools.rows) {
        const std::vector<std::string> cells = schoolCells(s);
        body += "<tr>" + td(schoolLink(s.school));
        for (std::size_t i = 1; i < cells.size(); ++i)
            body += td(escapeHTML(cells[i]), i == 2 ? nullptr : "num");
        body += "</tr>";
    }
    body += "</tbody></table>";
    body += pager("/admin/?" + sortQuery + "&", page, schools.total);
    return htmlResponse(200, renderPage("总览", body, true));
}

HttpResponse schoolsCSV(sqlite3* db, const Query& query) {
    const Sort sort = sortOf(query);
    SchoolPage schools;
    if (!querySchools(db, sort.key, sort.descending, 0, -1, schools)) return failure();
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
        row.insert(row.begin() + 1, std::to_string(total));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable({"日期", "报告数", "正常", "错配", "失败", "未知"}, rows),
                       "daily.csv");
}

namespace {

const std::vector<std::string> kDnsHeader = {"首选 DNS", "报告数", "正常", "错配", "失败", "未知"};
const std::vector<std::string> kReportHeader = {"编号",     "时间",       "出口地址", "出口运营商",
                                                "出口网卡", "配置的 DNS", "解析结果", "诊断"};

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

}  // namespace

HttpResponse schoolPage(sqlite3* db, const Query& query) {
    const std::string name = getParam(query, "name");
    const long long page = parseCount(getParam(query, "page"), 1, 1000000);
    const std::optional<SchoolRow> school = querySchool(db, name);
    if (!school) return notFound("没有这所学校的报告");
    std::vector<DnsRow> servers;
    std::vector<ReportRow> reports;
    if (!querySchoolDNS(db, name, servers) ||
        !querySchoolReports(db, name, (page - 1) * kRowsPerPage, kRowsPerPage, reports))
        return failure();

    const std::string encoded = percentEncode(name);
    std::string body = "<h1>" + escapeHTML(name) + "</h1>";
    body += "<p>报告 " + std::to_string(school->reports) + " 份，最近一次 " +
            escapeHTML(school->lastAt) + "，出口地址 " + std::to_string(school->exits) + " 个。";
    for (int v = 0; v < 4; ++v)
        body += std::string(" ") + kVerdictNames[v] + " " +
                std::to_string(school->verdicts[static_cast<std::size_t>(v)]);
    body += "</p>";

    body += "<h2>配置的 DNS（按首选计）</h2>";
    body += "<p class=\"downloads\"><a href=\"" +
            escapeHTML("/admin/school-dns.csv?name=" + encoded) +
            "\" download>下载 DNS 表 CSV</a></p>";
    body += "<table id=\"dns\"><thead><tr>";
    for (const std::string& h : kDnsHeader) body += "<th>" + h + "</th>";
    body += "<th>结论</th></tr></thead><tbody>";
    for (const DnsRow& d : servers) {
        const bool fix = d.verdicts[1] > 0;
        body += std::string("<tr") + (fix ? " class=\"fix\"" : "") + ">" +
                td(escapeHTML(d.server.empty() ? "（无）" : d.server), "text") +
                td(std::to_string(d.reports), "num");
        for (long long v : d.verdicts) body += td(std::to_string(v), "num");
        body += td(fix ? "<strong>需修正：把学生引向了别的运营商</strong>" : "");
        body += "</tr>";
    }
    body += "</tbody></table>";

    body += "<h2>报告</h2><p class=\"downloads\"><a href=\"" +
            escapeHTML("/admin/school-reports.csv?name=" + encoded) +
            "\" download>下载报告 CSV</a></p>";
    body +=
        "<table id=\"reports\"><thead><tr><th>时间</th><th>出口地址（运营商）</th>"
        "<th>出口网卡</th><th>配置的 DNS</th><th>解析结果（运营商）</th><th>诊断</th>"
        "</tr></thead><tbody>";
    for (const ReportRow& r : reports) {
        body += "<tr>" +
                td("<a href=\"/admin/report?id=" + std::to_string(r.id) + "\">" +
                   escapeHTML(r.fields[0]) + "</a>") +
                td(escapeHTML(exitText(r)), "text") + td(escapeHTML(r.fields[8]), "text") +
                td(escapeHTML(r.fields[5]), "text") +
                td(escapeHTML(r.answers.empty() ? r.fields[9] : r.answers), "text") +
                td(verdictBadge(r.verdict)) + "</tr>";
    }
    body += "</tbody></table>";
    body += pager("/admin/school?name=" + encoded + "&", page, school->reports);
    return htmlResponse(200, renderPage(name, body, true));
}

HttpResponse schoolReportsCSV(sqlite3* db, const Query& query) {
    const std::string name = getParam(query, "name");
    std::vector<ReportRow> reports;
    if (!querySchool(db, name)) return notFound("没有这所学校的报告");
    if (!querySchoolReports(db, name, 0, kMaxCsvReports, reports)) return failure();
    std::vector<std::vector<std::string>> rows;
    for (const ReportRow& r : reports) rows.push_back(reportCells(r));
    return csvResponse(csvTable(kReportHeader, rows), "school-reports.csv");
}

HttpResponse schoolDnsCSV(sqlite3* db, const Query& query) {
    const std::string name = getParam(query, "name");
    std::vector<DnsRow> servers;
    if (!querySchool(db, name)) return notFound("没有这所学校的报告");
    if (!querySchoolDNS(db, name, servers)) return failure();
    std::vector<std::vector<std::string>> rows;
    for (const DnsRow& d : servers) {
        std::vector<std::string> row = {d.server, std::to_string(d.reports)};
        for (long long v : d.verdicts) row.push_back(std::to_string(v));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable(kDnsHeader, rows), "school-dns.csv");
}

namespace {

const char* const kFieldNames[] = {
    "接收时间 received_at", "来源地址 peer",      "学校 school",
    "本机地址 local_ip",    "公网地址 public_ip", "配置的 DNS configured_dns",
    "网卡 interfaces_info", "路由表 routes",      "出口网卡 outbound_if",
    "解析结果 c4_result",   "原始报文 raw_body"};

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
    const std::optional<ReportRow> report = id > 0 ? queryReport(db, id) : std::nullopt;
    if (!report) return notFound("没有这份报告");
    const ReportRow& r = *report;
    std::string body = "<h1>报告 " + std::to_string(r.id) + "</h1><p>" + schoolLink(r.fields[2]) +
                       " · " + verdictBadge(r.verdict) +
                       " · <a href=\"/admin/report.csv?id=" + std::to_string(r.id) +
                       "\" download>下载 CSV</a></p><table id=\"fields\"><tbody>";
    for (const auto& row : reportFields(r)) {
        if (row[0] == kFieldNames[7] || row[0] == kFieldNames[10]) continue;  // below, as <pre>
        body +=
            "<tr><th>" + escapeHTML(row[0]) + "</th>" + td(escapeHTML(row[1]), "text") + "</tr>";
    }
    body += "</tbody></table><h2>路由表</h2><pre id=\"routes\">" + escapeHTML(r.fields[7]) +
            "</pre><h2>原始报文</h2><pre id=\"raw\">" + escapeHTML(r.fields[10]) + "</pre>";
    return htmlResponse(200, renderPage("报告 " + std::to_string(r.id), body, true));
}

HttpResponse reportCSV(sqlite3* db, const Query& query) {
    const long long id = parseCount(getParam(query, "id"), 0, 1LL << 53);
    const std::optional<ReportRow> report = id > 0 ? queryReport(db, id) : std::nullopt;
    if (!report) return notFound("没有这份报告");
    return csvResponse(csvTable({"字段", "值"}, reportFields(*report)),
                       "report-" + std::to_string(report->id) + ".csv");
}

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
