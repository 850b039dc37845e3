#include "svg_chart.h"

#include <algorithm>
#include <cstdio>

#include "verdict_labels.h"

namespace collector {

namespace {

// Across, the chart is in percent of its width, so that it fills the page at any width while
// its text keeps the stylesheet's size in CSS pixels (a viewBox would scale the text with it:
// 5 px on a phone). Down, it is in CSS pixels.
constexpr int kHeight = 240;
constexpr int kBottom = 24;
constexpr int kTop = 20;

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string percent(double v) {
    return num(v) + "%";
}

Html line(double y) {
    return el("line", {{"x1", "0"}, {"y1", num(y)}, {"x2", "100%"}, {"y2", num(y)}});
}

Html label(double x, double y, const std::string& words, bool atEnd = false) {
    Attrs attrs = {{"x", percent(x)}, {"y", num(y)}};
    if (atEnd) attrs.push_back({"text-anchor", "end"});
    return el("text", attrs, text(words));
}

}  // namespace

Html dailyChartSVG(const std::vector<DayCounts>& days, bool shares) {
    long long most = 1;
    for (const DayCounts& d : days) {
        long long total = 0;
        for (long long c : d.counts) total += c;
        most = std::max(most, total);
    }
    const double plotHeight = kHeight - kBottom - kTop;
    const double slot = days.empty() ? 0 : 100.0 / static_cast<double>(days.size());
    const double base = kHeight - kBottom;
    // The scale's top above its line, at the left; the bottom line is 0.
    Html parts = line(base) + line(kTop) +
                 label(0, kTop - 5, shares ? "100%" : "最多 " + std::to_string(most) + " 份");
    for (std::size_t i = 0; i < days.size(); ++i) {
        const double x = slot * static_cast<double>(i) + slot * 0.15;
        double y = base;
        long long whole = most;
        if (shares) {
            whole = 0;
            for (long long c : days[i].counts) whole += c;
        }
        for (std::size_t v = 0; v < 4; ++v) {
            const long long c = days[i].counts[v];
            if (c == 0) continue;
            const double h = plotHeight * static_cast<double>(c) / static_cast<double>(whole);
            y -= h;
            parts += el(
                "rect",
                {{"class", kVerdictCodes[v]},
                 {"x", percent(x)},
                 {"y", num(y)},
                 {"width", percent(slot * 0.7)},
                 {"height", num(h)}},
                el("title", {},
                   text(days[i].day + " " + kVerdictLabels[v] + "：" + std::to_string(c) + " 份")));
        }
        const bool last = i + 1 == days.size();
        // A label every 5 days (15 over longer ranges), none so near the last that they meet on a
        // phone's width.
        const std::size_t step = days.size() > 45 ? 15 : 5;
        if ((i % step == 0 && i + step < days.size()) || last) {
            // The last label ends at the chart's edge instead of running past it.
            const std::string day = days[i].day.size() >= 10 ? days[i].day.substr(5) : days[i].day;
            parts += label(last ? 100 : x, kHeight - 6, day, last);
        }
    }
    return el("svg",
              {{"class", "chart"},
               {"role", "img"},
               {"aria-label", "每日报告数"},
               {"width", "100%"},
               {"height", std::to_string(kHeight)}},
              parts);
}

}  // namespace collector
