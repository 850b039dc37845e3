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

// Every byte of a wide space is past ASCII: text that begins or ends with any other ASCII byte
// needs no look at the list (the usual case, and the collector trims several fields per report).
bool isAscii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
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
        if (isAscii(text.front())) break;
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
        if (isAscii(text.back())) break;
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

char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (lowerASCII(a[k]) != lowerASCII(b[k])) return false;
    return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += separator;
        out += parts[k];
    }
    return out;
}

UTF8Lead utf8Lead(unsigned char lead) {
    UTF8Lead out;
    if (lead >= 0xC2 && lead <= 0xDF) {
        out.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        out.length = 3;
        if (lead == 0xE0) out.secondLow = 0xA0;   // overlong
        if (lead == 0xED) out.secondHigh = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        out.length = 4;
        if (lead == 0xF0) out.secondLow = 0x90;   // overlong
        if (lead == 0xF4) out.secondHigh = 0x8F;  // above U+10FFFF
    }
    return out;
}

std::size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (byte(0) < 0x80) return 1;
    const UTF8Lead lead = utf8Lead(byte(0));
    const std::size_t len = lead.length;
    if (len == 0 || text.size() < len) return 0;
    if (byte(1) < lead.secondLow || byte(1) > lead.secondHigh) return 0;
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
    // "e": opened close-on-exec, so a command started meanwhile does not inherit it.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rbe"), &std::fclose);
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
