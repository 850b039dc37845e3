// Code that tries to put text into a page as markup. The build compiles this file once per
// HTML_MISUSE case and expects each to fail; with no case defined it must compile, which shows
// that the failures come from the misuse and not from the file around it.
#include <string>

#include "html.h"

namespace collector {

std::string page(const std::string& fromAReport) {
    Html body = el("p", {{"class", "note"}}, text(fromAReport));
#if defined(HTML_MISUSE_STRING_CHILD)
    body += el("p", {}, fromAReport);
#elif defined(HTML_MISUSE_LITERAL_CHILD)
    body += el("p", {}, "<b>bold</b>");
#elif defined(HTML_MISUSE_STRING_TO_HTML)
    body = Html(fromAReport);
#elif defined(HTML_MISUSE_APPEND_STRING)
    body += fromAReport;
#elif defined(HTML_MISUSE_RUNTIME_TAG)
    const char* tag = fromAReport.c_str();
    body += el(tag, {}, text("x"));
#elif defined(HTML_MISUSE_RUNTIME_ATTRIBUTE)
    const char* name = fromAReport.c_str();
    body += el("p", {{name, "x"}}, text("x"));
#elif defined(HTML_MISUSE_SCRIPT_TAG)
    body += el("script", {}, text("alert(1)"));
#elif defined(HTML_MISUSE_EVENT_HANDLER)
    body += el("a", {{"onclick", fromAReport}}, text("x"));
#elif defined(HTML_MISUSE_INLINE_STYLE)
    body += el("p", {{"style", fromAReport}}, text("x"));
#endif
    return renderPage("t", body, true);
}

}  // namespace collector
