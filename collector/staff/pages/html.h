// HTML for the staff pages. Every report field is written by whoever posted it, so pages are
// built from Html values, and the only ways to make one are text() (which escapes) and the
// element functions below, whose tag and attribute names must be literals in this code. A
// string cannot become markup: code that tries does not compile.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// & < > " ' as entities; bytes that are not UTF-8 as U+FFFD; the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the invisible U+200B..U+200D and
// U+FEFF as the visible text "<U+XXXX>", so that a name cannot reorder or hide what staff read.
std::string escapeHTML(std::string_view text);

// The start of text that a page shows: at most maxChars characters (each byte that is not
// UTF-8 counts as one, as escapeHTML shows it), never ending inside a UTF-8 sequence. cut says
// that text had more.
struct DisplayCut {
    std::string_view text;
    bool cut = false;
};
DisplayCut cutForDisplay(std::string_view text, std::size_t maxChars);

// The bytes a query must fetch of a field so that cutForDisplay(prefix, maxChars) gives what it
// would for the whole field: four per character and one more to tell whether there is more.
constexpr std::size_t displayPrefixBytes(std::size_t maxChars) {
    return 4 * maxChars + 1;
}

namespace html_names {
// Known at compile time; an unlisted name makes the consteval constructors below fail.
bool tagNotAllowed();
bool attributeNotAllowed();
consteval bool listed(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}
// Only elements that neither run code, load anything nor restyle the page.
consteval bool allowedTag(std::string_view name) {
    return listed(name, {"a",      "button", "caption", "code",   "div",      "fieldset", "footer",
                         "form",   "h1",     "h2",      "h3",     "input",    "label",    "legend",
                         "li",     "line",   "nav",     "ol",     "option",   "p",        "pre",
                         "rect",   "section", "select", "small",  "span",     "strong",   "svg",
                         "table",  "tbody",  "td",      "text",   "th",       "thead",    "title",
                         "tr",     "ul"});
}
// No event handler (on*), no inline style, nothing that names script.
consteval bool allowedAttribute(std::string_view name) {
    if (name.size() > 5 && (name.substr(0, 5) == "data-" || name.substr(0, 5) == "aria-"))
        return true;
    return listed(name, {"action",    "autocomplete",
                         "autofocus", "class",
                         "download",  "for",
                         "height",    "href",
                         "id",        "inputmode",
                         "max",       "maxlength",
                         "method",    "min",
                         "name",      "placeholder",
                         "rel",       "required",
                         "role",      "selected",
                         "size",      "text-anchor",
                         "title",     "type",
                         "value",     "viewBox",
                         "width",     "x",
                         "x1",        "x2",
                         "y",         "y1",
                         "y2",        "preserveAspectRatio"});
}
}  // namespace html_names

// A tag name written as a literal in the pages' code.
class TagName {
  public:
    consteval TagName(const char* name) : name_(name) {
        if (!html_names::allowedTag(name)) html_names::tagNotAllowed();
    }
    const char* c_str() const { return name_; }

  private:
    const char* name_;
};

// An attribute name written as a literal in the pages' code.
class AttrName {
  public:
    consteval AttrName(const char* name) : name_(name) {
        if (!html_names::allowedAttribute(name)) html_names::attributeNotAllowed();
    }
    const char* c_str() const { return name_; }

  private:
    const char* name_;
};

// The value is escaped as it is written.
struct Attr {
    AttrName name;
    std::string value;
};
using Attrs = std::vector<Attr>;

class Html;
// Plain text, escaped.
Html text(std::string_view plain);
Html element(TagName tag, const Attrs& attrs, std::initializer_list<const Html*> children);
Html voidElement(TagName tag, const Attrs& attrs);
class Html;
// Table rows with each <td> given data-label="its column's label", in order, so that a narrow
// screen can show each row as a card of labelled cells.
Html labelCells(const Html& rows, const std::vector<std::string>& labels);

// Markup that only this builder makes.
class Html {
  public:
    Html() = default;
    const std::string& markup() const { return markup_; }
    bool empty() const { return markup_.empty(); }
    Html& operator+=(const Html& more) {
        markup_ += more.markup_;
        return *this;
    }
    friend Html operator+(Html first, const Html& second) { return first += second; }

  private:
    explicit Html(std::string markup) : markup_(std::move(markup)) {}
    std::string markup_;
    friend Html text(std::string_view plain);
    friend Html element(TagName tag, const Attrs& attrs,
                        std::initializer_list<const Html*> children);
    friend Html voidElement(TagName tag, const Attrs& attrs);
    friend Html labelCells(const Html& rows, const std::vector<std::string>& labels);
};

// <tag attrs>children</tag>; every child is Html already.
template <class... Children>
requires(std::same_as<Children, Html>&&...) Html
    el(TagName tag, const Attrs& attrs, const Children&... children) {
    return element(tag, attrs, {&children...});
}

// An element that has no content and no end tag: <input ...>.
inline Html voidEl(TagName tag, const Attrs& attrs) {
    return voidElement(tag, attrs);
}

// A whole page: the head (title, the stylesheet), a header bar, the body and a footer naming
// the time zone the page's times are in. loggedIn adds the logout button.
std::string renderPage(std::string_view title, const Html& body, bool loggedIn);
// The same for the pages anyone may read (the front page, the router's errors): their own
// stylesheet's address, the front page as home, no logout.
std::string renderPublicPage(std::string_view title, const Html& body);

// The stylesheet at /admin/style.css: pages carry no inline style (the CSP forbids it).
const std::string& styleSheet();

}  // namespace collector
