// A resolver's or a school's days on its page: a chart of each day's shares of ok, mismatch and
// failed over the last 30 or 90 days (?history=90), and when it went bad, was last bad and has
// been good again since, so that staff see whether a fix held.
#pragma once

#include <string>
#include <vector>

#include "admin_pages.h"
#include "html.h"
#include "svg_chart.h"

namespace collector {

// The ranges a page offers, in days; the first is the default.
inline constexpr int kHistoryRanges[] = {30, 90};

// The range a query asks for (?history=N), one of kHistoryRanges.
int historyRange(const Query& query);

// A day is bad when its mismatches and failures together outnumber its ok reports (a day of
// unknown verdicts alone is neither). Days are in order, without reports missing or empty.
struct HistoryFacts {
    std::string badSince;        // the first day of the bad days the latest reports are in
    std::string lastBad;         // the latest bad day
    std::string goodAgainSince;  // the first good day after the latest bad one, while good
};
HistoryFacts historyFacts(const std::vector<DayCounts>& days);

// stored: the days with reports from the range's first day on. link: the page's address with
// its query, ending in "?" or "&", to which the range is added.
Html historySection(const std::vector<DayCounts>& stored, const std::string& today, int range,
                    const std::string& link);

}  // namespace collector
