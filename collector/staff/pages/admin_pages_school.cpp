// One school (/admin/school?name=KEY or ?report=ID): its name servers and which of them to
// fix, the names it was sent under, and its reports; their CSV tables.
#include <optional>

#include "admin_pages_parts.h"
#include "mark_cell.h"
#include "history_section.h"
#include "csv.h"
#include "local_time.h"
#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// Name servers listed on a school's page (flagged first); the CSV has them all.
constexpr long long kDnsRows = 50;

// The school a page is about: ?name=KEY (or a name as sent), or ?report=ID for the school that
// sent report ID (how links name schools whose names are too long for a link). query: how its
// links name it.
struct Addressed {
    // As querySchool returned it, so its key, not the text of the request, is what the page's
    // later queries use.
    SchoolRow school;
    // One ready-encoded parameter, name=... or report=..., joined to the filter's text to make
    // each link of the page.
    std::string query;
    // The same choice as a form field, so that submitting the filter form stays on this school.
    Hidden hidden;
};

// Resolves the request to a school row, or to nullopt when there is none. When both parameters are
// given, report wins over name, and a report that leads nowhere does not fall back to name.
std::optional<Addressed> schoolOf(SqlConnection& db, const Query& q, const ReportFilter& filter,
                                  const FlagRule& rule) {
    std::string keyOrName = getParam(q, "name");
    std::string query = "name=" + percentEncode(keyOrName);
    Hidden hidden{"name", keyOrName};
    if (const auto report = q.find("report"); report != q.end()) {
        // A value that does not come out above zero never reaches the database and ends as no
        // school found.
        const long long id = parseCount(report->second, 0, 1LL << 53);
        std::optional<std::string> key = id > 0 ? querySchoolOfReport(db, id) : std::nullopt;
        if (!key) return std::nullopt;
        keyOrName = std::move(*key);
        // From here on the links repeat the report's id rather than the key it led to, so they
        // stay short however long the name is.
        query = "report=" + std::to_string(id);
        hidden = {"report", std::to_string(id)};
    }
    std::optional<SchoolRow> school = querySchool(db, keyOrName, filter, rule);
    if (!school) return std::nullopt;
    return Addressed{std::move(*school), std::move(query), std::move(hidden)};
}

std::string window(const FlagRule& rule) {
    return "近 " + std::to_string(rule.windowDays) + " 天";
}

// The std::string around the first words is what makes the chain compile: the choice before it
// yields a plain const char*, and two of those cannot be added.
Html summary(const SchoolRow& s, const FlagRule& rule) {
    return el("p", {{"id", "summary"}},
              stateBadge(s.state) +
                  text((s.state == ResolverState::Fine ? "" : " ") + std::string("报告 ") +
                       std::to_string(s.reports) + " 份（" + verdictLine(s.verdicts) + "），" +
                       window(rule) + " " + std::to_string(s.windowReports) + " 份（" +
                       verdictLine(s.windowVerdicts) + "），最近一次 " + localMinute(s.lastAt) +
                       "，出口地址 " + std::to_string(s.exits) + " 个。"));
}

// Here school is the key, not the displayed name, because it is matched against the marks. The
// rows keep the order of servers, which the caller has already cut to length.
Html serversTable(const std::vector<ResolverRow>& servers, const std::string& school,
                  const std::vector<ResolverMark>& marks, const PageContext& context) {
    Html rows;
    for (const ResolverRow& d : servers) {
        Html row = td(resolverLink(d.server, context), "text") + td(stateBadge(d.state)) +
                   tdNum(d.windowReports) + tdNum(d.windowVerdicts[0]) +
                   tdNum(d.windowVerdicts[1]) + tdNum(d.reports);
        // One cell for each verdict, in the order of the headers 正常, 错配, 失败, 未知 below; a verdict
        // added or moved needs its header changed too.
        for (long long v : d.verdicts) row += tdNum(v);
        row += td(resolverAdvice(d.server, d.state, d.windowCause, context), "name");
        row += td(markCell(findMark(marks, school, d.server), school, d.server, context), "mark");
        // Null for a state without a row style, and then the row gets no class attribute at all.
        const char* cls = stateRowClass(d.state);
        rows += el("tr", cls ? Attrs{{"class", cls}} : Attrs{}, row);
    }
    if (servers.empty())
        return el("p", {{"class", "empty"}, {"id", "no-dns"}}, text("没有符合筛选条件的首选 DNS。"));
    const std::string w = window(context.rule);
    return cardTable("dns",
                     {"首选 DNS", "状态", w + "报告", w + "正常", w + "错配", "报告数", "正常",
                      "错配", "失败", "未知", "建议", "标记"},
                     rows);
}

Html namesTable(const std::vector<SchoolNameRow>& names) {
    Html rows;
    for (const SchoolNameRow& n : names)
        rows += el("tr", {}, td(shown(n.name, kCellChars), "name"), tdNum(n.reports),
                   td(text(localMinute(n.lastAt)), "time"));
    return scrollTable("names", headerRow({"报告中写的名称", "报告数", "最近报告"}), rows);
}

// No address gives an empty cell even if a carrier is recorded; an address without a carrier is
// shown with 未知 in the brackets.
std::string exitText(const ReportRow& r) {
    if (r.exitIP.empty()) return "";
    return r.exitIP + " (" + (r.exitCarrier.empty() ? "未知" : r.exitCarrier) + ")";
}

Html reportsTable(const std::vector<ReportRow>& reports) {
    if (reports.empty())
        return el("p", {{"class", "empty"}, {"id", "no-reports"}}, text("没有符合筛选条件的报告。"));
    Html rows;
    for (const ReportRow& r : reports) {
        const std::string href = "/admin/report?id=" + std::to_string(r.id);
        // The C4Result field as the report sent it stands in when no separate answers came with
        // the row.
        const std::string& answers =
            r.answers.empty() ? r.report[ReportField::C4Result] : r.answers;
        rows += el("tr", {}, td(el("a", {{"href", href}}, text(localMinute(r.receivedAt))), "time"),
                   td(shown(exitText(r), kCellChars, href), "text"),
                   td(shown(r.report[ReportField::OutboundIf], kCellChars, href), "text"),
                   td(shown(r.report[ReportField::ConfiguredDns], kCellChars, href), "text"),
                   td(shown(answers, kCellChars, href), "text"),
                   td(verdictBadge(r.verdict, r.cause)));
    }
    return scrollTable("reports",
                       headerRow({"时间", "出口地址（运营商）", "出口网卡", "配置的 DNS",
                                  "解析结果（运营商）", "诊断"}),
                       rows);
}

// The empty download attribute has the browser save the reply rather than open it, under the name
// the reply or the address gives.
Html download(const std::string& href, const char* words) {
    return el("p", {{"class", "downloads"}},
              el("a", {{"href", href}, {"download", ""}}, text(words)));
}

// The page of the school's reports the query's cursor names (as readSchoolsPage does for
// the overview): after=ID the older ones, before=ID the newer; a cursor with less than a page
// newer than it, none older, or none at all: the newest page.
bool reportsPage(SqlConnection& db, const ReportFilter& filter, const std::string& key,
                 const Query& query, std::vector<ReportRow>& out, KeysetLinks& links) {
    // Derived from kCellChars, the limit reportsTable passes to shown, so that what is read and
    // what is displayed change together.
    constexpr std::size_t prefix = displayPrefixBytes(kCellChars);
    const IdPlace at = idPlaceOf(query);
    bool more = false;
    if (!queryReportsAt(db, filter, key, at, kRowsPerPage, prefix, out, more)) return false;
    // What more tells depends on the direction: newer rows beyond these for before, older ones for
    // after. With before=100 and only reports 101 to 103 newer, more is false, so the newest page
    // is read afresh instead of showing a page of three.
    const bool first = at.id == 0 || (at.before ? !more : out.empty());
    if (first && at.id != 0) {
        // Emptied first, so that rows of the cursor's read cannot stay beside those of the newest
        // page.
        out.clear();
        if (!queryReportsAt(db, filter, key, IdPlace{}, kRowsPerPage, prefix, out, more))
            return false;
    }
    // The number in the query is only a label, since the cursor picks the rows; it is dropped when
    // the cursor fell back to the newest page.
    links.page = first ? 1 : pageNumber(query);
    // front and back below need at least one row.
    if (out.empty()) return true;
    if (!first) links.prev = std::to_string(out.front().id);
    // Rows run newest first, so the last one is the cursor for older reports. A page reached by
    // before has older rows by its nature, the ones it was reached from, while its more speaks of
    // newer ones; in the other cases more decides.
    if ((!first && at.before) || (!at.before && more) || (first && more))
        links.next = std::to_string(out.back().id);
    return true;
}

}  // namespace

// A scoped viewer's request gets here only after scopedReply in serveGet has given no reply of its
// own; this function itself uses the scope just for the list of carriers.
HttpResponse schoolPage(SqlConnection& db, const Query& query, const PageContext& context) {
    std::string error;
    const ReportFilter filter = filterOf(query, context, error);
    if (!error.empty()) return messagePage(400, "筛选条件无效", error, true);
    const std::optional<Addressed> found = schoolOf(db, query, filter, context.rule);
    if (!found) return notFound("没有这所学校的报告。");
    const SchoolRow& school = found->school;
    // The two parts are joined with nothing between them, so filterQuery's text has to be empty or
    // end with its own separator.
    const std::string links = filterQuery(filter) + found->query;
    constexpr std::size_t prefix = displayPrefixBytes(kCellChars);
    std::vector<std::string> carriers;
    std::vector<ResolverRow> servers;
    std::vector<SchoolNameRow> names;
    std::vector<ReportRow> reports;
    std::vector<ResolverMark> marks;
    const long long total = countReports(db, filter, school.key);
    KeysetLinks pages;
    // A negative total means the count failed. The chain stops at the first failure, so no partly
    // read page is shown; the -1 asks for the servers without a limit.
    if (total < 0 || !queryCarriers(db, context.scope, carriers) ||
        !querySchoolDNS(db, school.key, filter, context.rule, -1, prefix, servers) ||
        !querySchoolNames(db, school.key, names) || !readMarks(db, school.key, "", marks) ||
        !reportsPage(db, filter, school.key, query, reports, pages))
        return failure();
    pages.total = total;
    const int range = historyRange(query);
    // The chart takes no filter, unlike the tables. The first day is counted so that today is
    // included: a range of 30 starts 29 days back.
    std::vector<DayCounts> history;
    if (!querySchoolDays(db, school.key, addDays(context.today, 1 - range), history))
        return failure();
    // All of them are read once: their count is shown, the first kDnsRows listed.
    const auto serverCount = static_cast<long long>(servers.size());
    // serverCount keeps the full number: with 80 servers it stays 80 while the list shrinks to 50,
    // and that difference brings up the note below.
    if (serverCount > kDnsRows) servers.resize(static_cast<std::size_t>(kDnsRows));

    Html body = el("h1", {}, shown(school.school, kCellChars)) + summary(school, context.rule) +
                filterForm("/admin/school", filter, carriers, false, {found->hidden}, true) +
                historySection(history, context.today, range, "/admin/school?" + links + "&") +
                el("h2", {}, text("配置的 DNS（按首选计）")) +
                el("p", {{"class", "note"}, {"id", "rule"}}, text(describeRule(context.rule))) +
                download("/admin/school-dns.csv?" + links, "下载 DNS 表 CSV");
    if (serverCount > static_cast<long long>(servers.size()))
        body += el("p", {{"class", "note"}, {"id", "dns-more"}},
                   text("共 " + std::to_string(serverCount) + " 个首选 DNS，这里列出最需要处理的 " +
                        std::to_string(servers.size()) + " 个；全部见 CSV。"));
    body += serversTable(servers, school.key, marks, context);
    if (!names.empty())
        body +=
            el("h2", {},
               text("报告中的名称（" + std::to_string(names.size()) + " 种写法合并为这所学校）")) +
            namesTable(names);
    // The heading counts all reports that match the filter, while the table holds one page of
    // them. The CSV link carries the filter but no cursor.
    body += el("h2", {}, text("报告（" + std::to_string(total) + " 份）")) +
            download("/admin/school-reports.csv?" + links, "下载报告 CSV") + reportsTable(reports) +
            keysetPager("/admin/school?" + links + "&", pages);
    return pageResponse(200, shownTitle(school.school), body);
}

}  // namespace collector
