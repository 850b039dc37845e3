// HTML text: every report field is written by whoever posted it, so everything goes through
// escapeHTML, which also makes invalid UTF-8 valid and invisible controls visible, and long
// fields are cut to a display length first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// A whole page: the head (title, the stylesheet), a header bar and body, which must be escaped
// HTML already. loggedIn adds the logout button.
std::string renderPage(std::string_view title, std::string_view body, bool loggedIn);

// The stylesheet at /admin/style.css: pages carry no inline style (the CSP forbids it).
const std::string& styleSheet();

}  // namespace collector
