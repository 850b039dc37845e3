/*
 * Builds the block of a page that shows how the days went: links to the ranges, three dated facts,
 * a chart and its legend. historyRange reduces the query to one of the offered ranges, and
 * historySection takes such a range. It pads the stored days into a list without gaps, and both
 * the facts and the chart read that same list, so they agree on the days covered.
 */
#include "history_section.h"

#include "local_time.h"
#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

namespace {

enum class DayKind { None, Good, Bad };

// A tie counts as good: 2 ok against 1 mismatch and 1 failure is Good, 2 ok against 3 others is
// Bad.
DayKind kindOf(const DayCounts& d) {
    const long long ok = d.counts[0], bad = d.counts[1] + d.counts[2];
    if (ok == 0 && bad == 0) return DayKind::None;
    return bad > ok ? DayKind::Bad : DayKind::Good;
}

// Every day of the range, those without reports empty.
std::vector<DayCounts> everyDay(const std::vector<DayCounts>& stored, const std::string& today,
                                int range) {
    // today is the last day of the range, so 30 days start 29 days back. If this comes back empty,
    // the loop adds no days.
    const std::string first = addDays(today, 1 - range);
    std::vector<DayCounts> out;
    // k only moves forward, so stored has to be in ascending order of day; entries before the
    // range are passed over.
    std::size_t k = 0;
    for (int i = 0; !first.empty() && i < range; ++i) {
        const std::string day = addDays(first, i);
        while (k < stored.size() && stored[k].day < day) ++k;
        out.push_back(k < stored.size() && stored[k].day == day ? stored[k] : DayCounts{day, {}});
    }
    return out;
}

Html fact(const char* label, const std::string& day, const char* id) {
    return el("li", {{"id", id}}, text(std::string(label) + "：" + (day.empty() ? "—" : day)));
}

}  // namespace

int historyRange(const Query& query) {
    const long long asked = parseCount(getParam(query, "history"), kHistoryRanges[0], 1000);
    // A number that is not offered, such as 45, falls back to the first range.
    for (const int r : kHistoryRanges)
        if (asked == r) return r;
    return kHistoryRanges[0];
}

HistoryFacts historyFacts(const std::vector<DayCounts>& days) {
    HistoryFacts f;
    std::string runStart;  // the first bad day of the latest run of bad days
    DayKind latest = DayKind::None;
    for (const DayCounts& d : days) {
        const DayKind k = kindOf(d);
        // latest stays as it was, so bad, empty, bad is one run that began on the first of the
        // three days.
        if (k == DayKind::None) continue;
        if (k == DayKind::Bad) {
            if (latest != DayKind::Bad) runStart = d.day;
            f.lastBad = d.day;
            f.goodAgainSince.clear();
        } else if (latest == DayKind::Bad) {
            f.goodAgainSince = d.day;
        }
        latest = k;
    }
    // For good, bad, bad, good this stays empty while goodAgainSince is the fourth day; the two
    // are never both set.
    if (latest == DayKind::Bad) f.badSince = runStart;
    return f;
}

Html historySection(const std::vector<DayCounts>& stored, const std::string& today, int range,
                    const std::string& link) {
    const std::vector<DayCounts> days = everyDay(stored, today, range);
    const HistoryFacts f = historyFacts(days);
    Html ranges;
    for (const int r : kHistoryRanges) {
        const std::string words = "最近 " + std::to_string(r) + " 天";
        ranges += r == range
                      ? el("strong", {}, text(words))
                      : el("a", {{"href", link + "history=" + std::to_string(r) + "#history"}},
                           text(words));
    }
    Html legend;
    for (std::size_t v = 0; v < 3; ++v)
        legend += el("span", {},
                     el("span", {{"class", std::string("verdict ") + kVerdictCodes[v]}},
                        text(kVerdictLabels[v])));
    return el("section", {{"id", "history"}}, el("h2", {}, text("每日情况（各诊断所占比例）")),
              el("p", {{"class", "ranges"}}, ranges),
              el("ul", {{"class", "facts"}}, fact("变坏始于", f.badSince, "bad-since"),
                 fact("最近一次坏", f.lastBad, "last-bad"),
                 fact("恢复正常始于", f.goodAgainSince, "good-since")),
              dailyChartSVG(days, true), el("p", {{"class", "legend"}}, legend),
              el("p", {{"class", "note"}},
                 text("某天的错配与失败多于正常即算作坏；没有报告的日子不计。")));
}

}  // namespace collector
