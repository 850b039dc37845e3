/*
 * Turns plain text into escaped markup, joins markup into elements and whole pages, and holds the
 * style sheet. Plain text and attribute values go through escapeHTML, while an Html value counts
 * as finished markup, which the element and page builders append as it is. labelCells edits
 * finished table rows and relies on that escaping to find the tags. Both page renderers start from
 * pageHead, which leaves the header element open for them to add to and close.
 */
#include "html.h"

#include <algorithm>
#include <cstdio>

#include "local_time.h"
#include "text.h"

namespace collector {

namespace {

// Code points that change the order or the visibility of what is around them.
bool isHiddenControl(char32_t cp) {
    // In order: the Arabic letter mark, zero-width characters with the direction marks, embeddings
    // and overrides, isolates, and the byte order mark. The zero-width joiner is among them, so
    // joined emoji are shown with its code spelled out.
    return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// The code point of a valid sequence of len bytes.
char32_t decode(std::string_view seq) {
    // The step through unsigned char matters where char is signed: a byte such as 0xE2 would
    // otherwise widen to a huge value.
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(seq[k]));
    };
    // Each lead byte loses its length bits and each following byte adds six bits. E2 80 AE gives
    // 0x2000 | 0 | 0x2E, which is U+202E. The length is not checked here: an empty seq would land
    // in the four-byte case and read past its end.
    switch (seq.size()) {
        case 1:
            return b(0);
        case 2:
            return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3:
            return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default:
            return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

}  // namespace

// Makes text fit for element content and for quoted attribute values alike. Apply it once only: a
// second pass turns "&lt;" into "&amp;lt;", and the reader would see the entity itself.
std::string escapeHTML(std::string_view text) {
    // Repaired first, because decode takes the bytes of a sequence on trust.
    const std::string valid = netcheck::toValidUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        // At least one byte, so that the loop moves on even if the length comes back as 0.
        const std::size_t len = std::max<std::size_t>(
            1, netcheck::utf8SequenceLength(std::string_view(valid).substr(i)));
        const char c = valid[i];
        if (len > 1) {
            const std::string_view seq = std::string_view(valid).substr(i, len);
            const char32_t cp = decode(seq);
            // Spelled out rather than dropped, so that the reader sees it was there: U+202E
            // appears on the page as <U+202E>, and the text after it keeps its order.
            if (isHiddenControl(cp)) {
                // The listed code points all fit four hex digits, so the longest name is 14
                // characters and the closing zero. A code point above U+FFFF added to
                // isHiddenControl would need one or two more.
                char name[24];
                std::snprintf(name, sizeof name, "&lt;U+%04X&gt;", static_cast<unsigned>(cp));
                out += name;
            } else {
                out += seq;
            }
            i += len;
            continue;
        }
        ++i;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // HTML text cannot carry a NUL, so U+FFFD, the replacement character, stands in for
            // it.
            case '\0':
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Counts whole UTF-8 sequences, not bytes, so a character is never split. With maxChars 2, "a中b"
// ends after byte 4 of 5 and is marked as cut; a text that fits exactly is not. With maxChars 0
// the result is empty, and marked as cut unless the text was empty too.
DisplayCut cutForDisplay(std::string_view text, std::size_t maxChars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < maxChars && end < text.size(); ++chars)
        end += std::max<std::size_t>(1, netcheck::utf8SequenceLength(text.substr(end)));
    return {text.substr(0, end), end < text.size()};
}

// The step from plain text to Html. Markup passed in here is shown literally, not rendered.
Html text(std::string_view plain) {
    return Html(escapeHTML(plain));
}

namespace {

// Values stand in double quotes, and escapeHTML turns a quote inside them into an entity, so a
// value cannot end its attribute early. Tag and attribute names are written unescaped. Attributes
// keep the order given, and a repeated name is written twice.
std::string openTag(TagName tag, const Attrs& attrs) {
    std::string out = std::string("<") + tag.c_str();
    for (const Attr& a : attrs) {
        out += ' ';
        out += a.name.c_str();
        out += "=\"";
        out += escapeHTML(a.value);
        out += '"';
    }
    return out + ">";
}

}  // namespace

// Children are joined in order, without escaping, since their markup is finished. The pointers are
// followed unchecked: each must be non-null and its Html alive until the call returns.
Html element(TagName tag, const Attrs& attrs, std::initializer_list<const Html*> children) {
    std::string out = openTag(tag, attrs);
    for (const Html* child : children) out += child->markup();
    out += "</";
    out += tag.c_str();
    out += '>';
    return Html(std::move(out));
}

// For elements that HTML gives no end tag, such as br, input or meta.
Html voidElement(TagName tag, const Attrs& attrs) {
    return Html(openTag(tag, attrs));
}

// Copies the rows and gives each td the heading of its column as data-label, which kPhoneRules
// prints before the cell once the table head is hidden. With the label 次数, <td class="num">5</td>
// becomes <td class="num" data-label="次数">5</td>. Labels go by position among a row's td cells: th
// cells are not counted, and a colspan counts as one.
Html labelCells(const Html& rows, const std::vector<std::string>& labels) {
    // Text inside is escaped ("<" is "&lt;"), so every "<tr" and "<td" here is a tag the
    // builder made.
    const std::string& in = rows.markup();
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    std::size_t column = 0;
    // Attribute values are escaped too, so the first ">" after "<td" ends its tag; the label
    // goes last in it.
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The character after the name is part of the match, so a longer tag name such as "<track"
        // does not count as a row. Each row starts again at the first label.
        if (in.compare(i, 4, "<tr>") == 0 || in.compare(i, 4, "<tr ") == 0) column = 0;
        const bool cell = in.compare(i, 4, "<td>") == 0 || in.compare(i, 4, "<td ") == 0;
        if (!cell) {
            out += in[i];
            continue;
        }
        const std::size_t end = in.find('>', i);
        out.append(in, i, end - i);
        // Cells beyond the last label are copied without one.
        if (column < labels.size()) out += " data-label=\"" + escapeHTML(labels[column]) + "\"";
        ++column;
        // The loop's ++i then lands on the ">", which is copied as an ordinary character and
        // closes the tag.
        i = end - 1;
    }
    return Html(std::move(out));
}

namespace {

// Returns the page up to the home link, with the header still open. Only the title is escaped;
// style and home go in as they are, so pass fixed paths.
std::string pageHead(std::string_view title, const char* style, const char* home) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>";
    page += escapeHTML(title);
    page += std::string(" · netcheck</title><link rel=\"stylesheet\" href=\"") + style +
            "\"></head><body><header><a class=\"home\" href=\"" + home +
            "\">netcheck 校园网 DNS 诊断</a>";
    return page;
}

}  // namespace

std::string renderPublicPage(std::string_view title, const Html& body) {
    return pageHead(title, "/style.css", "/") + "</header><main>" + body.markup() +
           "</main></body></html>\n";
}

// loggedIn only decides whether the logout button is shown; nothing here checks a session.
std::string renderPage(std::string_view title, const Html& body, bool loggedIn) {
    std::string page = pageHead(title, "/admin/style.css", "/admin/");
    if (loggedIn) {
        page +=
            "<form method=\"post\" action=\"/admin/logout\" class=\"logout\">"
            "<button type=\"submit\">退出登录</button></form>";
    }
    page += "</header><main>";
    page += body.markup();
    page += "</main><footer>";
    // The times on the pages carry no zone of their own, so the footer names it once for all of
    // them.
    page += escapeHTML("时间均为 " + timeZoneName() + " 时区的当地时间。");
    page += "</footer></body></html>\n";
    return page;
}

// The CJK families cover Debian (WenQuanYi, Noto), macOS and Windows.
constexpr const char* kPageRules = R"css(
body { margin: 0; color: #1d2330; background: #f6f7f9;
  font-family: "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",
    "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif; font-size: 14px; }
header { display: flex; flex-wrap: wrap; gap: 8px; align-items: center;
  justify-content: space-between; padding: 10px 24px; background: #1f3a5f; }
header a.home { color: #fff; font-weight: bold; font-size: 16px; text-decoration: none; }
header button { background: none; border: 1px solid #9bb; color: #fff; padding: 3px 10px; }
main { padding: 16px 24px; max-width: 1200px; box-sizing: border-box; }
footer { padding: 8px 24px 24px; color: #555; }
h1 { font-size: 20px; margin: 8px 0 12px; overflow-wrap: anywhere; }
h2 { font-size: 16px; margin: 20px 0 8px; }
p { overflow-wrap: anywhere; }
.scroll { overflow-x: auto; max-width: 100%; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border: 1px solid #d7dbe2; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #e9edf3; white-space: nowrap; }
th a { color: #1d2330; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.text { white-space: pre-wrap; word-break: break-all; min-width: 8em; }
td.name { overflow-wrap: anywhere; min-width: 8em; }
td.time { white-space: nowrap; }
tr.fix td { background: #fde8e8; }
tr.watch td { background: #fff6e0; }
pre { background: #fff; border: 1px solid #d7dbe2; padding: 8px; overflow-x: auto;
  white-space: pre-wrap; word-break: break-all; }
.verdict { padding: 1px 6px; border-radius: 3px; color: #fff; white-space: nowrap; }
.verdict.ok { background: #2e7d32; } .verdict.mismatch { background: #c62828; }
.verdict.failed { background: #ef6c00; } .verdict.unknown { background: #757575; }
.state { padding: 1px 6px; border-radius: 3px; white-space: nowrap; font-weight: bold; }
.state.flagged, .state.no_answer, .state.failing { background: #c62828; color: #fff; }
.state.watch { background: #f9a825; } .state.public { background: #1565c0; color: #fff; }
tr.public td { background: #e8f0fd; } .cause { color: #8a3b00; font-size: 0.9em; }
svg.chart { display: block; width: 100%; height: 240px; max-width: 760px; overflow: visible; }
svg .ok { fill: #2e7d32; } svg .mismatch { fill: #c62828; } svg .failed { fill: #ef6c00; }
svg .unknown { fill: #9e9e9e; } svg text { fill: #444; font-size: 12px; }
svg line { stroke: #bbb; }
.legend span { margin-right: 14px; }
.pages { margin: 8px 0; } .pages a, .pages span { margin-right: 10px; }
.downloads a { margin-right: 14px; }
.note { color: #555; }
.advice { background: #fff; border-left: 4px solid #c62828; padding: 6px 10px; }
.cut { color: #c62828; font-weight: bold; margin-left: 2px; }
.error { color: #c62828; font-weight: bold; }
form.filters { display: flex; flex-wrap: wrap; gap: 8px 14px; align-items: flex-end;
  background: #fff; border: 1px solid #d7dbe2; padding: 10px; margin: 8px 0; }
form.filters label { display: flex; flex-direction: column; gap: 2px; max-width: 100%; }
form.filters input, form.filters select { font-size: 14px; padding: 3px; max-width: 100%;
  box-sizing: border-box; }
form.login { background: #fff; border: 1px solid #d7dbe2; padding: 20px; max-width: 360px; }
form.login input { font-size: 16px; padding: 4px; width: 100%; box-sizing: border-box; }
form.login button { margin-top: 12px; font-size: 15px; padding: 4px 16px; }
.empty { color: #555; background: #fff; border: 1px dashed #d7dbe2; padding: 8px 10px; }
#downloads code, .steps code { word-break: break-all; }
.mark { padding: 1px 6px; border-radius: 3px; white-space: nowrap; font-weight: bold; }
.mark-handling { background: #fff3c4; color: #6d4c00; }
.mark-mended { background: #d7f0d8; color: #1b5e20; }
.mark-note { overflow-wrap: anywhere; } .mark-by { color: #555; }
td.mark { min-width: 12em; overflow-wrap: anywhere; }
ul.marks { list-style: none; margin: 4px 0 0; padding: 0; font-size: 0.9em; }
form.mark-form { display: flex; flex-wrap: wrap; gap: 4px; margin-top: 4px; }
form.mark-form input[type=text] { min-width: 8em; flex: 1 1 8em; max-width: 100%;
  box-sizing: border-box; }
svg line.mark-day { stroke: #1b5e20; stroke-width: 2; stroke-dasharray: 4 3; }
.steps li { margin: 4px 0; }
)css";

// A phone's width: tables of state and advice as cards.
constexpr const char* kPhoneRules = R"css(@media (max-width: 600px) {
  header, main, footer { padding-left: 12px; padding-right: 12px; }
  /* Each row a card of labelled cells, 状态 and 建议 first and across the card. */
  table.cards, table.cards tbody, table.cards tr, table.cards td { display: block; }
  table.cards thead { display: none; }
  table.cards { background: none; }
  table.cards tr { display: flex; flex-wrap: wrap; background: #fff; border: 1px solid #d7dbe2;
    margin-bottom: 8px; padding: 4px 0; }
  table.cards td { border: none; flex: 1 1 40%; min-width: 0; text-align: left; padding: 2px 8px;
    overflow-wrap: anywhere; white-space: normal; }
  table.cards td::before { content: attr(data-label) "："; color: #555; }
  table.cards td[data-label="状态"], table.cards td[data-label="建议"],
  table.cards td[data-label="标记"] { order: -2;
    flex-basis: 100%; }
  table.cards td[data-label="学校"], table.cards td[data-label="首选 DNS"] { order: -1;
    flex-basis: 100%; font-weight: bold; }
  table.cards td:empty { display: none; }
}
)css";

// Joined on the first call and kept for the life of the program, so the reference stays valid. The
// phone rules have to come last: their 12px side padding for header, main and footer has the same
// specificity as the 24px in the page rules, and then the later rule wins.
const std::string& styleSheet() {
    static const std::string css = std::string(kPageRules) + kPhoneRules;
    return css;
}

}  // namespace collector
