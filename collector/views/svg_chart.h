// The overview's bar chart, drawn by the server as inline SVG: reports per day, each bar split
// by verdict. Colours come from the stylesheet's classes.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace collector {

struct DayCounts {
    std::string day;                    // "YYYY-MM-DD"
    std::array<long long, 4> counts{};  // ok, mismatch, failed, unknown
};

std::string dailyChartSVG(const std::vector<DayCounts>& days);

}  // namespace collector
