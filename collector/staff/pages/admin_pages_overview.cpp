// The overview (/admin/): reports per day, and the schools for triage, flagged first; its CSV
// tables.
#include "admin_pages_parts.h"

#include <algorithm>

#include "csv.h"
#include "local_time.h"
#include "mark_cell.h"
#include "school_cursor.h"
#include "svg_chart.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// The chart's heading in chartSection spells out 30 on its own, so a change here needs the same
// change there.
constexpr int kChartDays = 30;

// Column labels in kSchoolSortKeys order (the triage order has no column of its own).
const std::vector<std::string> kSortLabels = {"",     "学校", "报告数", "最近报告",  "正常",
                                              "错配", "失败", "未知",   "出口地址数"};

SchoolSort sortOf(const Query& q) {
    return schoolSortOf(getParam(q, "sort"), getParam(q, "dir"));
}

// Ends in "&" so that the pager can add its own parameters straight after it. The key's enum value
// is the index into kSchoolSortKeys, so the two have to keep the same order.
std::string sortQuery(const SchoolSort& sort) {
    return std::string("sort=") + kSchoolSortKeys[static_cast<std::size_t>(sort.key)] +
           "&dir=" + (sort.descending ? "desc" : "asc") + "&";
}

std::vector<DayCounts> chartDays(SqlConnection& db, const ReportFilter& filter,
                                 const std::string& today, bool& ok) {
    // Both ends count, hence 1 - 30 = -29 days: with today 2024-03-30 the chart starts on
    // 2024-03-01.
    const std::string first = addDays(today, 1 - kChartDays);
    std::vector<DayCounts> stored;
    // An empty first day means the date could not be worked out and counts as a failure. The
    // result is then an empty list, so callers have to look at ok before they use it.
    ok = !first.empty() && queryDays(db, filter, first, today, stored);
    std::vector<DayCounts> out;
    std::size_t k = 0;
    // Walks the calendar and the stored rows side by side, so that a day without reports still
    // gets an entry with zero counts. k only moves forward, which needs the stored days in
    // ascending order; YYYY-MM-DD text compares in date order.
    for (int i = 0; ok && i < kChartDays; ++i) {
        const std::string day = addDays(first, i);
        while (k < stored.size() && stored[k].day < day) ++k;
        out.push_back(k < stored.size() && stored[k].day == day ? stored[k] : DayCounts{day, {}});
    }
    return out;
}

Html chartSection(const std::vector<DayCounts>& days, const std::string& filterLinks) {
    // Summed from the same days the chart draws, so the heading's total and the bars agree under
    // every filter.
    long long total = 0;
    for (const DayCounts& d : days) total += totalOf(d.counts);
    Html legend;
    for (std::size_t v = 0; v < 4; ++v)
        legend += el("span", {},
                     el("span", {{"class", std::string("verdict ") + kVerdictCodes[v]}},
                        text(kVerdictLabels[v])));
    return el("h2", {}, text("最近 30 天每日报告数（共 " + std::to_string(total) + " 份）")) +
           dailyChartSVG(days) + el("p", {{"class", "legend"}}, legend) +
           el("p", {{"class", "downloads"}},
              el("a", {{"href", "/admin/daily.csv?" + filterLinks}, {"download", ""}},
                 text("下载每日数据 CSV")));
}

Html sortHeader(const SchoolSort& sort, SchoolSortKey key, const std::string& filterLinks) {
    const auto i = static_cast<std::size_t>(key);
    const bool current = key == sort.key;
    // The column in use links to its opposite direction. Another column starts descending, largest
    // or latest first, except the school name, which starts ascending: with reports sorted
    // descending, the reports link asks for asc, and so does the school link.
    const bool nextDesc = current ? !sort.descending : key != SchoolSortKey::School;
    const std::string href = "/admin/?" + filterLinks + "sort=" + kSchoolSortKeys[i] +
                             "&dir=" + (nextDesc ? "desc" : "asc");
    return el("th", {{"data-key", kSchoolSortKeys[i]}},
              el("a", {{"href", href}},
                 text(kSortLabels[i] + (current ? (sort.descending ? " ▼" : " ▲") : ""))));
}

// These cells, schoolLabels and schoolRow have to list the same eleven columns in the same order.
// The state column links with no sort parameters, which goes back to the default order.
Html schoolsHead(const SchoolSort& sort, const FlagRule& rule, const std::string& filterLinks) {
    const std::string window = "近 " + std::to_string(rule.windowDays) + " 天";
    Html cells = sortHeader(sort, SchoolSortKey::School, filterLinks) +
                 el("th", {{"data-key", "triage"}},
                    el("a", {{"href", "/admin/?" + filterLinks}}, text("状态"))) +
                 el("th", {}, text(window + "报告")) + el("th", {}, text(window + "错配")) +
                 sortHeader(sort, SchoolSortKey::Reports, filterLinks) +
                 sortHeader(sort, SchoolSortKey::Last, filterLinks);
    // Verdicts in the order of SchoolRow's verdicts array, which schoolRow prints in a plain loop.
    for (SchoolSortKey k : {SchoolSortKey::Ok, SchoolSortKey::Mismatch, SchoolSortKey::Failed,
                            SchoolSortKey::Unknown, SchoolSortKey::Exits})
        cells += sortHeader(sort, k, filterLinks);
    return el("tr", {}, cells);
}

// The columns' names, for the cards a narrow screen shows.
std::vector<std::string> schoolLabels(const FlagRule& rule) {
    const std::string window = "近 " + std::to_string(rule.windowDays) + " 天";
    return {"学校", "状态", window + "报告", window + "错配", "报告数",    "最近报告",
            "正常", "错配", "失败",          "未知",          "出口地址数"};
}

// At most this many of a school's marks beside its state; its page has them all.
constexpr std::size_t kRowMarks = 3;

// Index 1 of windowVerdicts is the mismatch count, shown under the window's mismatch column. The
// verdict cells hold each count's share of s.reports, not the count itself.
Html schoolRow(const SchoolRow& s, const std::vector<ResolverMark>& marks) {
    Html row = td(schoolLink(s.school, s.key, s.newestReport), "name") +
               td(stateBadge(s.state) + markList(marks, kRowMarks)) + tdNum(s.windowReports) +
               tdNum(s.windowVerdicts[1]) + tdNum(s.reports) +
               td(text(localMinute(s.lastAt)), "time");
    for (long long v : s.verdicts) row += td(text(share(v, s.reports)), "num");
    row += tdNum(s.exits);
    // Null for a state without a row colour; the row then gets no class attribute.
    const char* cls = stateRowClass(s.state);
    return el("tr", cls ? Attrs{{"class", cls}} : Attrs{}, row);
}

// What the search names beside school names, each linked to its page.
Html searchHits(const SearchHits& hits, const PageContext& context) {
    Html items;
    if (hits.report > 0)
        items += el("li", {},
                    el("a", {{"href", "/admin/report?id=" + std::to_string(hits.report)}},
                       text("报告 #" + std::to_string(hits.report))));
    if (!hits.resolver.empty())
        items += el("li", {}, text("解析器 "), resolverLink(hits.resolver, context));
    if (!hits.exitAddress.empty()) {
        Html schools;
        // The separator is skipped while nothing has been added yet. A cut key is passed on as
        // empty, because a shortened key must not be used as a link to a school.
        for (const SchoolRow& s : hits.exitSchools)
            schools += text(schools.markup().empty() ? "" : "、") +
                       schoolLink(s.school, s.cut ? "" : s.key, 0);
        items += el("li", {}, text("出口地址 " + hits.exitAddress + "：学校 "), schools);
    }
    // With no hit of any kind the section is left out whole, heading included.
    if (items.markup().empty()) return Html();
    return el("section", {{"class", "hits"}, {"id", "search-hits"}},
              el("h2", {}, text("按地址或编号找到")), el("ul", {}, items));
}

// The page of schools the query's cursor names: after=C the rows after C, before=C the rows
// before it; neither, a cursor that is not one, or a page before which none is left: the first
// page (so a link of an older collector, "?page=4", opens the first one).
bool readSchoolsPage(SqlConnection& db, const ReportFilter& filter, const SchoolSort& sort,
                     const Query& query, SchoolPage& out, KeysetLinks& links) {
    SchoolCursor after, before;
    // after wins when both cursors are given. The page number in the query counts only beside a
    // valid cursor; without one it is 1.
    const bool forward = parseCursor(getParam(query, "after"), after);
    const bool backward = !forward && parseCursor(getParam(query, "before"), before);
    links.page = forward || backward ? pageNumber(query) : 1;
    // One row more than the page tells whether there is another beyond it.
    if (backward) {
        // Rows before the cursor are read in the opposite order, so that the nearest ones come
        // first and the limit drops the far ones. Reading in the list's own order would give the
        // top of the list instead.
        SchoolSort reversed = sort;
        reversed.descending = !sort.descending;
        SchoolPage back;
        if (!querySchoolsAfter(db, filter, reversed, before, kRowsPerPage + 1, false, back))
            return false;
        if (static_cast<long long>(back.rows.size()) > kRowsPerPage) {
            // The 51st row is the farthest from the cursor and only proves that an earlier page
            // exists. It goes before the reverse, while it is still last; the remaining 50 are
            // then put back in list order.
            back.rows.pop_back();
            std::reverse(back.rows.begin(), back.rows.end());
            links.prev = cursorText(back.rows.front().place);
            links.next = cursorText(back.rows.back().place);
            out.rows = std::move(back.rows);
            // The count alone (a page of no rows), which a filtered list does not have.
            SchoolPage counted;
            // -1 means the total is not known. It stays so for a filtered list, and overviewPage
            // then writes a heading without a number.
            counted.total = -1;
            if (!filteredList(filter) && !querySchoolsAfter(db, filter, sort, {}, 0, true, counted))
                return false;
            out.total = links.total = counted.total;
            return true;
        }
        // With 50 rows or fewer before the cursor, the list is read from its top. Going back with
        // 30 rows left thus shows a full first page rather than a page of 30.
        links.page = 1;
    }
    const SchoolCursor start = forward ? after : SchoolCursor{};
    if (!querySchoolsAfter(db, filter, sort, start, kRowsPerPage + 1, true, out)) return false;
    // Past the end (the rows after it gone): the first page.
    if (forward && out.rows.empty() && !out.scanStopped) {
        links.page = 1;
        // The empty query has no cursor, so this second call takes neither branch and cannot call
        // itself again. A scan that stopped early is kept out of this, since more schools may
        // follow the place it reached.
        return readSchoolsPage(db, filter, sort, Query{}, out, links);
    }
    // Here the extra row is the first of the next page. It is dropped and the link is made from
    // the 50th row, so the next page starts with the dropped one.
    if (static_cast<long long>(out.rows.size()) > kRowsPerPage) {
        out.rows.pop_back();
        links.next = cursorText(out.rows.back().place);
    } else if (out.scanStopped) {
        // The place the scan reached, not the last row found, so the next page does not read the
        // schools in between again.
        links.next = cursorText(out.next);
    }
    // A page without rows has no first place to go back from.
    if (forward && !out.rows.empty()) links.prev = cursorText(out.rows.front().place);
    links.total = out.total;
    return true;
}

// Under a filter: the order the list is in, and where its scan stopped.
Html filteredNote(const SchoolPage& schools, bool unfiltered) {
    // overviewPage passes whether the filter's link text is empty, so any filter that shows up in
    // the links also brings the note on order.
    if (unfiltered) return Html();
    Html note = el("p", {{"class", "note"}, {"id", "filtered-order"}},
                   text("筛选后的学校按所选排序列的全部时间数值排列（不按筛选范围内的计数），"
                        "表中的报告数和比例只计筛选范围内的报告。"));
    if (schools.searchCut)
        note += el("p", {{"class", "note"}, {"id", "search-cut"}},
                   text("名称搜索提前停止：只列出了找到的前 " + std::to_string(kMaxSearchSchools) +
                        " 所学校，或只查看了前 " + std::to_string(kSearchScanRows) +
                        " 个学校名称（少于三个字的搜索不走索引），可能还有符合的学校；"
                        "请输入更长的名称。"));
    if (schools.scanStopped)
        note += el("p", {{"class", "note"}, {"id", "scan-stopped"}},
                   text("本次查找读到 " + std::to_string(kSchoolScanRows) +
                        " 所学校后停止，本页可能未满；点“下一页”从停下的位置接着找。"));
    return note;
}

}  // namespace

// Collects all its data before it builds the page, and a failed query gives the failure reply at
// once, so no page is sent with a part missing. Every query takes its limits from the filter or
// the scope, except the over-cap count, which is asked only for an account that sees all schools.
HttpResponse overviewPage(SqlConnection& db, const Query& query, const PageContext& context) {
    std::string error;
    const ReportFilter filter = filterOf(query, context, error);
    std::vector<std::string> carriers;
    if (!queryCarriers(db, context.scope, carriers)) return failure();
    // Built before the error is looked at, so that the 400 page still shows the form with the
    // values to correct.
    const Html form = filterForm("/admin/", filter, carriers, true);
    if (!error.empty())
        return pageResponse(400, "总览",
                            el("h1", {}, text("总览")) + form +
                                el("p", {{"class", "error"}, {"id", "filter-error"}}, text(error)));

    const SchoolSort sort = sortOf(query);
    SchoolPage schools;
    KeysetLinks pages;
    if (!readSchoolsPage(db, filter, sort, query, schools, pages)) return failure();
    bool daysOk = false;
    const std::vector<DayCounts> days = chartDays(db, filter, context.today, daysOk);
    // Checked through the flag, because an empty list of days does not tell a failure by itself.
    if (!daysOk) return failure();
    // The bucket past the names' cap is every campus's: not one a scope holds.
    OverCapRow overCap;
    if (filter.scope.all && !queryOverCap(db, overCap)) return failure();
    // Reports under names past their client's cap of new names: counted, not listed.
    const Html overCapNote =
        overCap.reports == 0
            ? Html()
            : el("p", {{"class", "note"}, {"id", "over-cap"}},
                 text(
                     "另有 " + std::to_string(overCap.reports) +
                     " 份报告的学校名称超出了每个客户端每小时新名称的上限，未列入下表（最近一份：" +
                     isoLocal(overCap.lastAt) + "）。"));

    SearchHits hits;
    if (!filter.search.empty() && !querySearchHits(db, filter.search, filter.scope, hits))
        return failure();

    // The filter as link text, empty when nothing is filtered. The links below put it straight in
    // front of their other parameters, and its emptiness also chooses between the two texts for an
    // empty table.
    const std::string links = filterQuery(filter);
    Html rows;
    for (const SchoolRow& s : schools.rows) {
        // A page's few schools, each by the marks' index; a cut key names no school whole.
        std::vector<ResolverMark> marks;
        // Reads four marks for the three that are shown, so that a school with more than three can
        // be told from one with exactly three.
        if (!s.cut && !readMarks(db, s.key, "", marks, kRowMarks + 1)) return failure();
        rows += schoolRow(s, marks);
    }
    const Html table =
        schools.rows.empty()
            ? el("p", {{"class", "empty"}, {"id", "no-schools"}},
                 text(links.empty() ? "还没有收到任何学校的报告。" : "没有符合筛选条件的学校。"))
            : cardTable("schools", schoolLabels(context.rule), rows,
                        schoolsHead(sort, context.rule, links)) +
                  keysetPager("/admin/?" + links + sortQuery(sort), pages);
    const Html body =
        el("h1", {}, text("总览")) + form + searchHits(hits, context) + chartSection(days, links) +
        el("h2", {},
           text(schools.total >= 0 ? "学校（" + std::to_string(schools.total) + " 所）"
                                   : std::string("学校（筛选结果）"))) +
        el("p", {{"class", "note"}, {"id", "rule"}}, text(describeRule(context.rule))) +
        filteredNote(schools, links.empty()) + overCapNote +
        el("p", {{"class", "note"}},
           text("错配：解析结果中没有出口运营商的地址，校园 DNS 把学生引向了别的运营商。")) +
        el("p", {{"class", "downloads"}},
           el("a", {{"href", "/admin/schools.csv?" + links + sortQuery(sort)}, {"download", ""}},
              text("下载学校表 CSV"))) +
        table;
    return pageResponse(200, "总览", body);
}

// Uses chartDays like the chart does, so the file has the same 30 days, those without reports
// included as zeros.
HttpResponse dailyCSV(SqlConnection& db, const Query& query, const PageContext& context) {
    std::string error;
    const ReportFilter filter = filterOf(query, context, error);
    if (!error.empty()) return messagePage(400, "筛选条件无效", error, true);
    bool ok = false;
    const std::vector<DayCounts> days = chartDays(db, filter, context.today, ok);
    if (!ok) return failure();
    std::vector<std::vector<std::string>> rows;
    for (const DayCounts& d : days) {
        // Day and total come first, then the four verdict counts in array order; the header below
        // has to name them in that order.
        std::vector<std::string> row = {d.day, std::to_string(totalOf(d.counts))};
        for (long long c : d.counts) row.push_back(std::to_string(c));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable({"日期", "报告数", "正常", "错配", "失败", "未知"}, rows),
                       "daily.csv");
}

}  // namespace collector
