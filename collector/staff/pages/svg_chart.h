// The overview's bar chart, drawn by the server as inline SVG: reports per day, each bar split
// by verdict. Colours come from the stylesheet's classes; the drawing scales with its viewBox
// to the width it is given.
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

Html dailyChartSVG(const std::vector<DayCounts>& days);

}  // namespace collector
