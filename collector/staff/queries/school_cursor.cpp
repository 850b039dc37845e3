/*
 * Turns a cursor into link text and back: id 7 with the value "A" becomes "7.41".
 */
#include "school_cursor.h"

namespace collector {

std::string cursorText(const SchoolCursor& c) {
    static const char* const kHex = "0123456789abcdef";
    std::string out = std::to_string(c.id) + ".";
    for (const char ch : c.value) {
        // Made unsigned first: a negative char, shifted, would index before the start of kHex.
        const auto b = static_cast<unsigned char>(ch);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool parseCursor(const std::string& text, SchoolCursor& out) {
    const std::size_t dot = text.find('.');
    // At most 18 digits keep the id within a signed 64-bit integer. Nothing after the dot is
    // allowed: it is an empty value.
    if (dot == std::string::npos || dot == 0 || dot > 18 || (text.size() - dot - 1) % 2 != 0 ||
        text.size() > 4096)
        return false;
    SchoolCursor c;
    for (std::size_t i = 0; i < dot; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        c.id = c.id * 10 + (text[i] - '0');
    }
    const auto nibble = [](char h) {
        return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
    };
    for (std::size_t i = dot + 1; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        c.value += static_cast<char>(static_cast<unsigned char>(hi * 16 + lo));
    }
    // out is assigned only here, so a refused text leaves the caller's cursor untouched.
    c.set = true;
    out = std::move(c);
    return true;
}

}  // namespace collector
