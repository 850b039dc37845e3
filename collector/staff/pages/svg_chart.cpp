#include "svg_chart.h"

#include <algorithm>
#include <cstdio>

#include "verdict_labels.h"

namespace collector {

namespace {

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

Html line(double x1, double y1, double x2, double y2) {
    return el("line", {{"x1", num(x1)}, {"y1", num(y1)}, {"x2", num(x2)}, {"y2", num(y2)}});
}

Html label(double x, double y, const std::string& words, bool atEnd = false) {
    Attrs attrs = {{"x", num(x)}, {"y", num(y)}};
    if (atEnd) attrs.push_back({"text-anchor", "end"});
    return el("text", attrs, text(words));
}

}  // namespace

Html dailyChartSVG(const std::vector<DayCounts>& days) {
    long long most = 1;
    for (const DayCounts& d : days) {
        long long total = 0;
        for (long long c : d.counts) total += c;
        most = std::max(most, total);
    }
    const double plotHeight = kHeight - kBottom - kTop;
    const double slot =
        days.empty() ? 0 : static_cast<double>(kWidth - kLeft) / static_cast<double>(days.size());
    const double base = kHeight - kBottom;
    Html parts = line(kLeft, base, kWidth, base) + line(kLeft, kTop, kWidth, kTop) +
                 label(4, kTop + 4, std::to_string(most)) + label(4, base, "0");
    for (std::size_t i = 0; i < days.size(); ++i) {
        const double x = kLeft + slot * static_cast<double>(i) + slot * 0.15;
        double y = base;
        for (std::size_t v = 0; v < 4; ++v) {
            const long long c = days[i].counts[v];
            if (c == 0) continue;
            const double h = plotHeight * static_cast<double>(c) / static_cast<double>(most);
            y -= h;
            parts += el(
                "rect",
                {{"class", kVerdictCodes[v]},
                 {"x", num(x)},
                 {"y", num(y)},
                 {"width", num(slot * 0.7)},
                 {"height", num(h)}},
                el("title", {},
                   text(days[i].day + " " + kVerdictLabels[v] + "：" + std::to_string(c) + " 份")));
        }
        const bool last = i + 1 == days.size();
        if ((i % 5 == 0 && i + 3 < days.size()) || last) {
            // The last label ends at the chart's edge instead of running past it.
            const std::string day = days[i].day.size() >= 10 ? days[i].day.substr(5) : days[i].day;
            parts += label(last ? kWidth - 2 : x, kHeight - 6, day, last);
        }
    }
    return el("svg",
              {{"class", "chart"},
               {"role", "img"},
               {"aria-label", "每日报告数"},
               {"viewBox", "0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight)},
               {"preserveAspectRatio", "xMinYMin meet"}},
              parts);
}

}  // namespace collector
