// The overview (/admin/): reports per day, and the schools for triage; its CSV tables.
#include <ctime>

#include "admin_pages_parts.h"
#include "admin_queries.h"
#include "csv.h"
#include "query_text.h"
#include "svg_chart.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// key is an index into kSchoolSortKeys and equally a column of kSchoolHeader, so the two lists
// must keep the same order.
struct Sort {
    std::size_t key = 2;  // newest report first
    bool descending = true;
};

// Unknown or missing parameters leave the defaults in place, and the key that goes on to the query
// is an index from the fixed list, never the request's own text.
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

// Cells follow the order of kSchoolHeader: name, reports, last report, one share per verdict,
// exits. The verdicts appear as percentages of the school's reports, not as counts.
std::vector<std::string> schoolCells(const SchoolRow& s) {
    std::vector<std::string> cells = {s.school, std::to_string(s.reports), s.lastAt};
    for (long long v : s.verdicts) cells.push_back(share(v, s.reports));
    cells.push_back(std::to_string(s.exits));
    return cells;
}

const std::vector<std::string> kSchoolHeader = {"学校", "报告数", "最近报告", "正常",
                                                "错配", "失败",   "未知",     "出口地址数"};

// Gives one entry per day even where the database has none, so the chart has no gaps. ok is false
// when today does not parse or the query fails, and callers must check it before using the result.
std::vector<DayCounts> chartDays(sqlite3* db, const std::string& today, bool& ok) {
    const std::vector<std::string> days = lastDays(today, 30);
    std::vector<DayCounts> stored;
    ok = !days.empty() && queryDays(db, days.front(), stored);
    std::vector<DayCounts> out;
    std::size_t k = 0;
    // Merges the two lists in one pass, which needs stored in ascending order; YYYY-MM-DD strings
    // compare as dates do. If stored holds the 1st and the 3rd, the 2nd gets zero counts and k
    // stays on the 3rd.
    for (const std::string& day : days) {
        while (k < stored.size() && stored[k].day < day) ++k;
        out.push_back(k < stored.size() && stored[k].day == day ? stored[k] : DayCounts{day, {}});
    }
    return out;
}

// The heading's 30 is fixed text and has to change together with the count chartDays passes to
// lastDays.
Html chartSection(const std::vector<DayCounts>& days) {
    long long total = 0;
    for (const DayCounts& d : days)
        for (long long c : d.counts) total += c;
    Html legend;
    for (std::size_t v = 0; v < 4; ++v)
        legend += el("span", {},
                     el("span", {{"class", std::string("verdict ") + kVerdictCodes[v]}},
                        text(kVerdictLabels[v])));
    return el("h2", {}, text("最近 30 天每日报告数（共 " + std::to_string(total) + " 份）")) +
           dailyChartSVG(days) + el("p", {{"class", "legend"}}, legend) +
           el("p", {{"class", "downloads"}},
              el("a", {{"href", "/admin/daily.csv"}, {"download", ""}}, text("下载每日数据 CSV")));
}

Html schoolsHead(const Sort& sort) {
    Html cells;
    for (std::size_t i = 0; i < kSchoolHeader.size(); ++i) {
        const bool current = i == sort.key;
        // Clicking the current column reverses its order; another column starts descending, except
        // the name in column 0, which starts ascending. Under the default sort, the last-report
        // header therefore links to dir=asc.
        const bool nextDesc = current ? !sort.descending : i != 0;
        const std::string href = std::string("/admin/?sort=") + kSchoolSortKeys[i] +
                                 "&dir=" + (nextDesc ? "desc" : "asc");
        cells += el("th", {{"data-key", kSchoolSortKeys[i]}},
                    el("a", {{"href", href}},
                       text(kSchoolHeader[i] + (current ? (sort.descending ? " ▼" : " ▲") : ""))));
    }
    return el("tr", {}, cells);
}

}  // namespace

// Returns an empty list when today is not three numbers joined by dashes. For "2024-03-01" and a
// count of 3 it gives 2024-02-28, 2024-02-29 and 2024-03-01.
std::vector<std::string> lastDays(const std::string& today, int count) {
    std::tm tm{};
    if (std::sscanf(today.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
        return {};
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Counting from noon keeps each step of 86400 seconds well inside its UTC day; timegm and
    // gmtime_r keep the local time zone out of it.
    tm.tm_hour = 12;
    const std::time_t end = timegm(&tm);
    std::vector<std::string> days;
    for (int i = count - 1; i >= 0; --i) {
        const std::time_t t = end - static_cast<std::time_t>(i) * 86400;
        std::tm day{};
        gmtime_r(&t, &day);
        char out[16];
        std::strftime(out, sizeof out, "%Y-%m-%d", &day);
        days.emplace_back(out);
    }
    return days;
}

// The page number can only be checked after the first query, which brings the total along with the
// rows. With 120 schools, page 9 starts at offset 400 and is past lastPage, 3, so the query runs
// again at offset 100.
HttpResponse overviewPage(sqlite3* db, const Query& query, const std::string& today) {
    const Sort sort = sortOf(query);
    long long page = pageNumber(query);
    SchoolPage schools;
    bool daysOk = false;
    const std::vector<DayCounts> days = chartDays(db, today, daysOk);
    constexpr std::size_t prefix = displayPrefixBytes(kCellChars);
    if (!daysOk || !querySchools(db, sort.key, sort.descending, (page - 1) * kRowsPerPage,
                                 kRowsPerPage, prefix, schools))
        return failure();
    if (page > lastPage(schools.total)) {
        page = lastPage(schools.total);
        if (!querySchools(db, sort.key, sort.descending, (page - 1) * kRowsPerPage, kRowsPerPage,
                          prefix, schools))
            return failure();
    }

    Html rows;
    for (const SchoolRow& s : schools.rows) {
        const std::vector<std::string> cells = schoolCells(s);
        // A name shorter than the prefix was not cut by the query, so the link may use it; one
        // that fills the prefix may be incomplete, and schoolLink then falls back to the newest
        // report's id.
        Html row = td(schoolLink(s.school, s.school.size() < prefix, s.newestReport), "name");
        // Cell 0 is skipped because the linked name above replaces it; cell 2 is the date and so
        // lacks the numeric class.
        for (std::size_t i = 1; i < cells.size(); ++i)
            row += td(text(cells[i]), i == 2 ? nullptr : "num");
        rows += el("tr", {}, row);
    }
    // Built from the parsed sort, not the raw query, and carried by both the CSV link and the
    // pager so that they keep the order on screen.
    const std::string sortQuery = std::string("sort=") + kSchoolSortKeys[sort.key] +
                                  "&dir=" + (sort.descending ? "desc" : "asc");
    const Html body =
        el("h1", {}, text("总览")) + chartSection(days) +
        el("h2", {}, text("学校（" + std::to_string(schools.total) + " 所）")) +
        el("p", {{"class", "note"}},
           text("错配：解析结果中没有出口运营商的地址，校园 DNS 把学生引向了别的运营商。")) +
        el("p", {{"class", "downloads"}},
           el("a", {{"href", "/admin/schools.csv?" + sortQuery}, {"download", ""}},
              text("下载学校表 CSV"))) +
        scrollTable("schools", schoolsHead(sort), rows) +
        pager("/admin/?" + sortQuery + "&", page, schools.total);
    return pageResponse(200, "总览", body);
}

// Unlike the page, it asks for whole names and passes -1 as the row limit, which SQLite's LIMIT
// takes as unbounded.
HttpResponse schoolsCSV(sqlite3* db, const Query& query) {
    const Sort sort = sortOf(query);
    SchoolPage schools;
    if (!querySchools(db, sort.key, sort.descending, 0, -1, kWholeFields, schools))
        return failure();
    std::vector<std::vector<std::string>> rows;
    for (const SchoolRow& s : schools.rows) rows.push_back(schoolCells(s));
    return csvResponse(csvTable(kSchoolHeader, rows), "schools.csv");
}

// Uses the same filled-in days as the chart, so days without reports appear as rows of zeros.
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
        // The total is known only after the loop but belongs right after the date, where the
        // header has it.
        row.insert(row.begin() + 1, std::to_string(total));
        rows.push_back(std::move(row));
    }
    return csvResponse(csvTable({"日期", "报告数", "正常", "错配", "失败", "未知"}, rows),
                       "daily.csv");
}

}  // namespace collector
