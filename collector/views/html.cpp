/*
 * Produces the text that staff pages are made of: escaped values, the frame around a page and the
 * shared stylesheet. Values must be escaped while a body is being built, because renderPage
 * escapes the title itself but inserts the body unchanged. The frame links to the stylesheet by
 * its path, and page bodies get their look from the class names defined there.
 */
#include "html.h"

#include "text.h"

namespace collector {

std::string escapeHTML(std::string_view text) {
    // Made valid first, so the loop meets whole characters only. The bytes of a multi-byte
    // character are all 0x80 or above and so never match a case below.
    const std::string valid = netcheck::toValidUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        switch (c) {
            // The input is walked once, so ampersands written here are not escaped again; text
            // that already holds an entity shows as it was typed.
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
            // With both kinds of quote replaced, the result also fits inside a quoted attribute
            // value.
            case '\'':
                out += "&#39;";
                break;
            // HTML does not allow a NUL character; the three bytes are U+FFFD in UTF-8.
            case '\0':
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string renderPage(std::string_view title, std::string_view body, bool loggedIn) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>";
    page += escapeHTML(title);
    page +=
        " · netcheck</title><link rel=\"stylesheet\" href=\"/admin/style.css\"></head><body>"
        "<header><a class=\"home\" href=\"/admin/\">netcheck 校园网 DNS 诊断</a>";
    // A form, because a plain link would send GET and not POST.
    if (loggedIn) {
        page +=
            "<form method=\"post\" action=\"/admin/logout\" class=\"logout\">"
            "<button type=\"submit\">退出登录</button></form>";
    }
    page += "</header><main>";
    page += body;
    page += "</main></body></html>\n";
    return page;
}

// Built on the first call and kept until the program ends, so the reference stays valid; C++ runs
// this initialisation once even when threads race for it. The classes ok, mismatch, failed and
// unknown colour both the verdict labels and the SVG shapes, in separate rules that have to be
// kept in step.
const std::string& styleSheet() {
    // The CJK families cover Debian (WenQuanYi, Noto), macOS and Windows.
    static const std::string css = R"css(
body { margin: 0; color: #1d2330; background: #f6f7f9;
  font-family: "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",
    "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif; font-size: 14px; }
header { display: flex; align-items: center; justify-content: space-between; padding: 10px 24px;
  background: #1f3a5f; }
header a.home { color: #fff; font-weight: bold; font-size: 16px; text-decoration: none; }
header button { background: none; border: 1px solid #9bb; color: #fff; padding: 3px 10px; }
main { padding: 16px 24px; max-width: 1200px; }
h1 { font-size: 20px; margin: 8px 0 12px; }
h2 { font-size: 16px; margin: 20px 0 8px; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border: 1px solid #d7dbe2; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #e9edf3; white-space: nowrap; }
th a { color: #1d2330; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.text { white-space: pre-wrap; word-break: break-all; }
tr.fix td { background: #fde8e8; }
pre { background: #fff; border: 1px solid #d7dbe2; padding: 8px; overflow-x: auto;
  white-space: pre-wrap; word-break: break-all; }
.verdict { padding: 1px 6px; border-radius: 3px; color: #fff; white-space: nowrap; }
.verdict.ok { background: #2e7d32; } .verdict.mismatch { background: #c62828; }
.verdict.failed { background: #ef6c00; } .verdict.unknown { background: #757575; }
svg .ok { fill: #2e7d32; } svg .mismatch { fill: #c62828; } svg .failed { fill: #ef6c00; }
svg .unknown { fill: #9e9e9e; } svg text { fill: #444; font-size: 11px; }
svg line { stroke: #bbb; }
.legend span { margin-right: 14px; }
.pages { margin: 8px 0; } .pages a, .pages span { margin-right: 10px; }
.downloads a { margin-right: 14px; }
.note { color: #555; }
.error { color: #c62828; font-weight: bold; }
form.login { background: #fff; border: 1px solid #d7dbe2; padding: 20px; max-width: 360px; }
form.login input { font-size: 16px; padding: 4px; width: 100%; box-sizing: border-box; }
form.login button { margin-top: 12px; font-size: 15px; padding: 4px 16px; }
)css";
    return css;
}

}  // namespace collector
