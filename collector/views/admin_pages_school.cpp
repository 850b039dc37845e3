// One school (/admin/school?name=NAME or ?report=ID): its name servers, which of them to fix,
// and its reports; their CSV tables.
#include <optional>

#include "admin_pages_parts.h"
#include "admin_queries.h"
#include "csv.h"
#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// A school's reports as CSV at most; beyond it the page's own paging is the way.
constexpr long long kMaxCsvReports = 200000;
// Name servers listed on a school's page (most mismatches first); the CSV has them all.
constexpr long long kDnsRows = 50;

// Shared by the CSV and the page's table; serversTable adds its own last column to a copy, so a
// column added here needs a cell in both.
const std::vector<std::string> kDnsHeader = {"首选 DNS", "报告数", "正常", "错配", "失败", "未知"};
const std::vector<std::string> kReportHeader = {"编号",     "时间",       "出口地址", "出口运营商",
                                                "出口网卡", "配置的 DNS", "解析结果", "诊断"};

// Cells follow kReportHeader one for one. When a report has no answers, its fields[9] fills that
// column, as it does in reportsTable.
std::vector<std::string> reportCells(const ReportRow& r) {
    return {std::to_string(r.id),
            r.fields[0],
            r.exitIP,
            r.exitCarrier.empty() ? "未知" : r.exitCarrier,
            r.fields[8],
            r.fields[5],
            r.answers.empty() ? r.fields[9] : r.answers,
            verdictLabel(r.verdict)};
}

// Empty without an address, so the page never shows a carrier alone; the CSV keeps the two in
// separate columns instead.
std::string exitText(const ReportRow& r) {
    if (r.exitIP.empty()) return "";
    return r.exitIP + " (" + (r.exitCarrier.empty() ? "未知" : r.exitCarrier) + ")";
}

// The school a page is about: ?name=NAME, or ?report=ID for the school that sent report ID
// (how links name schools whose names are too long for a link). query: how its links name it.
struct SchoolKey {
    std::string name;
    // Goes into the page's CSV and paging links as it stands, already percent-encoded.
    std::string query;
};

// report takes precedence over name when both are given. A name is returned without checking that
// it exists, even an empty one, so callers must look it up with querySchool.
std::optional<SchoolKey> schoolOf(sqlite3* db, const Query& q) {
    const auto report = q.find("report");
    if (report == q.end()) {
        const std::string name = getParam(q, "name");
        return SchoolKey{name, "name=" + percentEncode(name)};
    }
    const long long id = parseCount(report->second, 0, 1LL << 53);
    // An id of 0 skips the query and counts as no school, which callers answer with a 404.
    std::optional<std::string> name = id > 0 ? querySchoolOfReport(db, id) : std::nullopt;
    if (!name) return std::nullopt;
    // Keeps the report id in the links even though the name is now known, since that name may be
    // too long for a link.
    return SchoolKey{std::move(*name), "report=" + std::to_string(id)};
}

// Shows the verdicts as counts, in the order of kVerdictLabels, where the overview's table shows
// shares.
Html summary(const SchoolRow& school) {
    std::string line = "报告 " + std::to_string(school.reports) + " 份，最近一次 " + school.lastAt +
                       "，出口地址 " + std::to_string(school.exits) + " 个。";
    for (std::size_t v = 0; v < 4; ++v)
        line += std::string(" ") + kVerdictLabels[v] + " " + std::to_string(school.verdicts[v]);
    return el("p", {}, text(line));
}

Html serversTable(const std::vector<DnsRow>& servers) {
    Html rows;
    for (const DnsRow& d : servers) {
        // Index 1 is the mismatch count, as in kDnsHeader's columns after the report total. A
        // single mismatch is enough to mark the server, whatever its other counts.
        const bool fix = d.verdicts[1] > 0;
        // An empty server gets a visible placeholder here, while the CSV leaves its cell empty.
        Html row = td(d.server.empty() ? text("（无）") : shown(d.server, kCellChars), "text") +
                   tdNum(d.reports);
        for (long long v : d.verdicts) row += tdNum(v);
        row += td(fix ? el("strong", {}, text("需修正：把学生引向了别的运营商")) : Html());
        rows += el("tr", fix ? Attrs{{"class", "fix"}} : Attrs{}, row);
    }
    std::vector<std::string> head = kDnsHeader;
    head.push_back("结论");
    return scrollTable("dns", headerRow(head), rows);
}

// Each row's cut values link to the report's own page, where the reader goes on for the full text.
Html reportsTable(const std::vector<ReportRow>& reports) {
    Html rows;
    for (const ReportRow& r : reports) {
        const std::string href = "/admin/report?id=" + std::to_string(r.id);
        rows += el("tr", {}, td(el("a", {{"href", href}}, shown(r.fields[0], kCellChars))),
                   td(shown(exitText(r), kCellChars, href), "text"),
                   td(shown(r.fields[8], kCellChars, href), "text"),
                   td(shown(r.fields[5], kCellChars, href), "text"),
                   td(shown(r.answers.empty() ? r.fields[9] : r.answers, kCellChars, href), "text"),
                   td(verdictBadge(r.verdict)));
    }
    return scrollTable("reports",
                       headerRow({"时间", "出口地址（运营商）", "出口网卡", "配置的 DNS",
                                  "解析结果（运营商）", "诊断"}),
                       rows);
}

Html download(const std::string& href, const char* words) {
    return el("p", {{"class", "downloads"}},
              el("a", {{"href", href}, {"download", ""}}, text(words)));
}

}  // namespace

// The school is looked up first: it decides between a page and a 404, and its report count lets
// the page number be limited before the reports are queried, so no second query is needed. With
// 120 reports, page 9 becomes page 3 and the offset is 100.
HttpResponse schoolPage(sqlite3* db, const Query& query) {
    const std::optional<SchoolKey> key = schoolOf(db, query);
    const std::optional<SchoolRow> school = key ? querySchool(db, key->name) : std::nullopt;
    if (!school) return notFound("没有这所学校的报告");
    const std::string& name = key->name;
    const long long page = std::min(pageNumber(query), lastPage(school->reports));
    // Only this many bytes of each long value are asked for, since the cells show no more than
    // kCellChars characters.
    constexpr std::size_t prefix = displayPrefixBytes(kCellChars);
    std::vector<DnsRow> servers;
    std::vector<ReportRow> reports;
    if (!querySchoolDNS(db, name, kDnsRows, prefix, servers) ||
        !querySchoolReports(db, name, (page - 1) * kRowsPerPage, kRowsPerPage, prefix, reports))
        return failure();
    // Fewer rows than the limit means the list is complete and its size is the total; only a full
    // list of 50 needs the extra count query.
    const long long serverCount = static_cast<long long>(servers.size()) < kDnsRows
                                      ? static_cast<long long>(servers.size())
                                      : countSchoolDNS(db, name);

    Html body = el("h1", {}, shown(name, kCellChars)) + summary(*school) +
                el("h2", {}, text("配置的 DNS（按首选计）")) +
                download("/admin/school-dns.csv?" + key->query, "下载 DNS 表 CSV");
    // The note appears only when servers were left out: a full list of 50 out of exactly 50 gets
    // none, 50 out of 73 does.
    if (serverCount > static_cast<long long>(servers.size()))
        body += el("p", {{"class", "note"}, {"id", "dns-more"}},
                   text("共 " + std::to_string(serverCount) + " 个首选 DNS，这里列出错配最多的 " +
                        std::to_string(servers.size()) + " 个；全部见 CSV。"));
    body += serversTable(servers) + el("h2", {}, text("报告")) +
            download("/admin/school-reports.csv?" + key->query, "下载报告 CSV") +
            reportsTable(reports) +
            pager("/admin/school?" + key->query + "&", page, school->reports);
    return pageResponse(200, shownTitle(name), body);
}

// Takes the same name or report parameter as the page, so the page's links work here unchanged.
// The rows stop at kMaxCsvReports, and the whole table is built in memory before the reply goes
// out.
HttpResponse schoolReportsCSV(sqlite3* db, const Query& query) {
    const std::optional<SchoolKey> key = schoolOf(db, query);
    std::vector<ReportRow> reports;
    // querySchool serves only as an existence check, so an unknown name gives a 404 instead of a
    // file with nothing but a header.
    if (!key || !querySchool(db, key->name)) return notFound("没有这所学校的报告");
    if (!querySchoolReports(db, key->name, 0, kMaxCsvReports, kWholeFields, reports))
        return failure();
    std::vector<std::vector<std::string>> rows;
    for (const ReportRow& r : reports) rows.push_back(reportCells(r));
    return csvResponse(csvTable(kReportHeader, rows), "school-reports.csv");
}

// Has no row cap: the limit of -1 asks for every server, including those the page leaves out after
// its first 50.
HttpResponse schoolDnsCSV(sqlite3* db, const Query& query) {
    const std::optional<SchoolKey> key = schoolOf(db, query);
    std::vector<DnsRow> servers;
    if (!key || !querySchool(db, key->name)) return notFound("没有这所学校的报告");
    if (!querySchoolDNS(db, key->name, -1, kWholeFields, servers)) return failure();
    std::vector<std::vector<std::string>> rows;
    for (const DnsRow& d : servers) {
        // The server and the total come first, then the verdict counts in their stored order,
        // which must match kDnsHeader.
        std::vector<std::string> row = {d.server, std::to_string(d.reports)};
        for (long long v : d.verdicts) row.push_back(std::to_string(v));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable(kDnsHeader, rows), "school-dns.csv");
}

}  // namespace collector
