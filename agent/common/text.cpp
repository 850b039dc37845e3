#include "text.h"

#include <cstdio>
#include <memory>

namespace netcheck {

namespace {

// UTF-8 forms of the multi-byte white-space code points.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    // Each wide space is a complete UTF-8 sequence starting with a lead byte, so matching its
    // bytes at either end decodes exactly the code point found there.
    for (bool again = true; again && !text.empty();) {
        again = false;
        if (isAsciiSpace(text.front())) {
            text.remove_prefix(1);
            again = true;
            continue;
        }
        for (std::string_view ws : kWideSpaces) {
            if (text.starts_with(ws)) {
                text.remove_prefix(ws.size());
                again = true;
                break;
            }
        }
    }
    for (bool again = true; again && !text.empty();) {
        again = false;
        if (isAsciiSpace(text.back())) {
            text.remove_suffix(1);
            again = true;
            continue;
        }
        for (std::string_view ws : kWideSpaces) {
            if (text.ends_with(ws)) {
                text.remove_suffix(ws.size());
                again = true;
                break;
            }
        }
    }
    return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += separator;
        out += parts[k];
    }
    return out;
}

std::size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    return len;
}

std::string toValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t len = utf8SequenceLength(text);
        if (len == 0) {
            out += "\uFFFD";
            len = 1;
        } else {
            out.append(text.data(), len);
        }
        text.remove_prefix(len);
    }
    return out;
}

bool readWholeFile(const char* path, std::string& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) return false;
    std::string data;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) data.append(buf, n);
    if (std::ferror(file.get())) return false;
    out = std::move(data);
    return true;
}

}  // namespace netcheck
