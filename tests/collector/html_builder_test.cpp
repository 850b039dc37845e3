// The HTML builder on its own: what reaches the page from text and attribute values, and that
// elements nest as written. (That text cannot become markup at all is checked as it compiles:
// html_misuse.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "history_section.h"
#include "html.h"
#include "svg_chart.h"

namespace collector {
namespace {

TEST(HtmlBuilder, TextAndAttributeValuesCannotOpenMarkup) {
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
        {"' autofocus onfocus='x", "&#39; autofocus onfocus=&#39;x"},
        {"a&amp;b", "a&amp;amp;b"},
        {"\u202Eevil", "&lt;U+202E&gt;evil"},
        {"坏\xff", "坏\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.in).markup(), c.text) << c.in;
        EXPECT_EQ(
            el("a", {{"href", c.in}, {"title", c.in}}, text(c.in)).markup(),
            std::string("<a href=\"") + c.text + "\" title=\"" + c.text + "\">" + c.text + "</a>")
            << c.in;
    }
}

TEST(HtmlBuilder, ElementsNestAsWrittenAndVoidElementsHaveNoEndTag) {
    const Html row = el("tr", {{"class", "fix"}}, el("td", {}, text("1")), el("td", {}));
    EXPECT_EQ(row.markup(), "<tr class=\"fix\"><td>1</td><td></td></tr>");
    EXPECT_EQ(voidEl("input", {{"name", "q"}, {"required", ""}}).markup(),
              "<input name=\"q\" required=\"\">");
    Html joined = text("a") + el("strong", {}, text("<b>"));
    joined += text("c");
    EXPECT_EQ(joined.markup(), "a<strong>&lt;b&gt;</strong>c");
}

TEST(HtmlBuilder, APageEscapesItsTitleAndCarriesNoInlineScriptOrStyle) {
    const std::string page = renderPage("</title><script>x()</script>", text("正文"), true);
    EXPECT_NE(page.find("<title>&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;"),
              std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);
}

TEST(SvgChart, FillsTheWidthInPercentAndLabelsBarsInChinese) {
    const std::string svg =
        dailyChartSVG({{"2026-12-15", {6, 2, 0, 0}}, {"2026-12-16", {}}}).markup();
    // No viewBox, which would scale its text with it: across in percent, down in CSS pixels.
    EXPECT_EQ(svg.find("viewBox"), std::string::npos);
    EXPECT_NE(svg.find("<svg class=\"chart\" role=\"img\" aria-label=\"每日报告数\" width=\"100%\" "
                       "height=\"240\">"),
              std::string::npos)
        << svg;
    // Two days: each bar in the middle 70% of its half.
    EXPECT_NE(svg.find("x=\"7.5%\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("width=\"35.0%\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>2026-12-15 正常：6 份</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>2026-12-15 错配：2 份</title>"), std::string::npos);
    EXPECT_EQ(svg.find("ok:"), std::string::npos);
}

// Days as letters: G good, B bad (mismatches and failures outnumber ok), U unknown verdicts
// alone, . no reports; day i is "2026-12-(10 + i)".
TEST(History, SaysWhenItWentBadWasLastBadAndGoodAgain) {
    struct Case {
        const char* days;
        const char *badSince, *lastBad, *goodSince;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"GGG", "", "", ""},
        {"GGB", "2026-12-12", "2026-12-12", ""},
        {"GBB", "2026-12-11", "2026-12-12", ""},
        {"GB.B", "2026-12-11", "2026-12-13", ""},  // a day without reports ends no run
        {"GBUB", "2026-12-11", "2026-12-13", ""},  // nor does one of unknown verdicts alone
        {"BBG", "", "2026-12-11", "2026-12-12"},
        {"BBG.G", "", "2026-12-11", "2026-12-12"},
        {"BGB", "2026-12-12", "2026-12-12", ""},
        {"BGBGG", "", "2026-12-12", "2026-12-13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        std::vector<DayCounts> days;
        for (int i = 0; c.days[i] != '\0'; ++i) {
            DayCounts d{"2026-12-" + std::to_string(10 + i), {}};
            if (c.days[i] == 'G') d.counts = {3, 1, 1, 0};
            if (c.days[i] == 'B') d.counts = {1, 1, 1, 0};
            if (c.days[i] == 'U') d.counts = {0, 0, 0, 4};
            days.push_back(d);
        }
        const HistoryFacts f = historyFacts(days);
        EXPECT_EQ(f.badSince, c.badSince);
        EXPECT_EQ(f.lastBad, c.lastBad);
        EXPECT_EQ(f.goodAgainSince, c.goodSince);
    }
}

TEST(SvgChart, SharesFillEachDayWithReports) {
    const std::string svg =
        dailyChartSVG({{"2026-12-15", {3, 1, 0, 0}}, {"2026-12-16", {}}}, true).markup();
    // 196 px of plot: ok 3/4 of it, mismatch 1/4; the empty day draws nothing.
    EXPECT_NE(svg.find("height=\"147.0\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("height=\"49.0\""), std::string::npos) << svg;
    EXPECT_NE(svg.find(">100%</text>"), std::string::npos);
}

}  // namespace
}  // namespace collector
