// The overview's bar chart, drawn by the server as inline SVG: reports per day, each bar split
// by verdict. Colours come from the stylesheet's classes; the drawing fills the width it is
// given, its text at the stylesheet's size.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "html.h"

namespace collector {

struct DayCounts {
    std::string day;                    // "YYYY-MM-DD"
    std::array<long long, 4> counts{};  // ok, mismatch, failed, unknown
};

// shares: each day's bar is its whole height, split by the verdicts' shares of that day (a day
// without reports has none).
Html dailyChartSVG(const std::vector<DayCounts>& days, bool shares = false);

}  // namespace collector
