// HTML text: every report field is written by whoever posted it, so everything goes through
// escapeHTML, which also makes invalid UTF-8 valid.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// & < > " ' as entities; bytes that are not UTF-8 as U+FFFD.
std::string escapeHTML(std::string_view text);

// A whole page: the head (title, the stylesheet), a header bar and body, which must be escaped
// HTML already. loggedIn adds the logout button.
std::string renderPage(std::string_view title, std::string_view body, bool loggedIn);

// The stylesheet at /admin/style.css: pages carry no inline style (the CSP forbids it).
const std::string& styleSheet();

}  // namespace collector
