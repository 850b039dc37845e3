// A second, deliberately different UTF-8 decoder for the fuzz targets' oracles: it gathers the
// code point's bits first and judges the value afterwards, where the agent checks byte ranges
// as it goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck::fuzz {

// Length of the valid sequence at the start of text (0 when there is none) and its code point.
inline std::size_t decodeCodePoint(std::string_view text, char32_t& codePoint) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(0);
    std::size_t len;
    char32_t value;
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        value = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[len]) return 0;              // overlong
    if (value >= 0xD800 && value <= 0xDFFF) return 0;  // surrogate
    if (value > 0x10FFFF) return 0;                    // beyond Unicode
    codePoint = value;
    return len;
}

// text with each byte outside a valid sequence replaced by U+FFFD.
inline std::string replaceInvalidBytes(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        char32_t cp;
        std::size_t len = decodeCodePoint(text, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            len = 1;
        } else {
            out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    return out;
}

}  // namespace netcheck::fuzz
