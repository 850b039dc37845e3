/*
 * Draws a fixed-size bar chart by appending SVG text to one string, in document order: two guide
 * lines, the scale's two labels, then each day's bar and perhaps a date. A first pass finds the
 * busiest day's total, which sets the vertical scale for the second pass. SVG's y grows downward,
 * so each bar is stacked from the baseline up by subtracting heights.
 */
#include "svg_chart.h"

#include <algorithm>

#include "html.h"

namespace collector {

namespace {

// Indexed in step with DayCounts::counts; each word serves as both the CSS class and the tooltip
// text.
constexpr const char* kClasses[] = {"ok", "mismatch", "failed", "unknown"};
constexpr int kWidth = 760;
constexpr int kHeight = 240;
constexpr int kLeft = 48;
constexpr int kBottom = 24;
constexpr int kTop = 12;

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

}  // namespace

std::string dailyChartSVG(const std::vector<DayCounts>& days) {
    // Starts at 1 so that no days, or days without reports, never make the scale divide by zero.
    long long most = 1;
    for (const DayCounts& d : days) {
        long long total = 0;
        for (long long c : d.counts) total += c;
        most = std::max(most, total);
    }
    const double plotHeight = kHeight - kBottom - kTop;
    const double slot =
        days.empty() ? 0 : static_cast<double>(kWidth - kLeft) / static_cast<double>(days.size());
    std::string svg = "<svg class=\"chart\" role=\"img\" aria-label=\"每日报告数\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
                      "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\">";
    const double base = kHeight - kBottom;
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + num(base) + "\" x2=\"" +
           std::to_string(kWidth) + "\" y2=\"" + num(base) + "\"/>";
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + num(kTop) + "\" x2=\"" +
           std::to_string(kWidth) + "\" y2=\"" + num(kTop) + "\"/>";
    svg += "<text x=\"4\" y=\"" + num(kTop + 4) + "\">" + std::to_string(most) + "</text>";
    svg += "<text x=\"4\" y=\"" + num(base) + "\">0</text>";
    for (std::size_t i = 0; i < days.size(); ++i) {
        // The bar takes the middle 70% of its slot, with 15% left free on either side.
        const double x = kLeft + slot * static_cast<double>(i) + slot * 0.15;
        double y = base;
        long long total = 0;
        for (std::size_t v = 0; v < 4; ++v) {
            const long long c = days[i].counts[v];
            total += c;
            if (c == 0) continue;
            // The plot is 240 - 24 - 12 = 204 high, so with most = 10 a count of 5 is 102 high and
            // its top, if drawn first, lies at y = 114.
            const double h = plotHeight * static_cast<double>(c) / static_cast<double>(most);
            y -= h;
            svg += "<rect class=\"" + std::string(kClasses[v]) + "\" x=\"" + num(x) + "\" y=\"" +
                   num(y) + "\" width=\"" + num(slot * 0.7) + "\" height=\"" + num(h) + "\">" +
                   "<title>" + escapeHTML(days[i].day) + " " + kClasses[v] + ": " +
                   std::to_string(c) + "</title></rect>";
        }
        const bool last = i + 1 == days.size();
        // Every fifth day is labelled, except within the last three, where it would crowd the last
        // day's own label: of 28 days, index 25 gets none and 27 does.
        if ((i % 5 == 0 && i + 3 < days.size()) || last) {
            // The last label ends at the chart's edge instead of running past it.
            svg += "<text x=\"" + num(last ? kWidth - 2 : x) + "\" y=\"" + num(kHeight - 6) +
                   (last ? "\" text-anchor=\"end\">" : "\">") +
                   escapeHTML(days[i].day.size() >= 10 ? days[i].day.substr(5) : days[i].day) +
                   "</text>";
        }
        (void)total;
    }
    svg += "</svg>";
    return svg;
}

}  // namespace collector
