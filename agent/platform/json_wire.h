// The report's JSON wire form, written by hand: the collection service expects exactly these
// bytes (HTML-safe escapes, U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd), which no
// JSON library's encoder produces unchanged.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Appends text as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace netcheck
