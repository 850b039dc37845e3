// The HTML builder on its own: what reaches the page from text and attribute values, and that
// elements nest as written. (That text cannot become markup at all is checked as it compiles:
// html_misuse.cpp.)
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace collector
