// A second reading of the public-address reply for the fuzz oracle, written apart from the
// agent's streaming decoder: recursive descent over the whole buffer, strings decoded in two
// passes (first the escapes and raw code points, then surrogate pairing), and raw UTF-8 judged
// by utf8_reference.h. It reads RFC 8259 JSON and applies the reply's rules:
//   - only the first value counts; it must be an object or null; what follows is never read;
//   - top-level members named "ip" in any letter case: a string is kept (the last one wins),
//     null changes nothing, any other value spoils the reply;
//   - inside strings, a lone surrogate escape and each byte outside a valid UTF-8 sequence read
//     as U+FFFD; outside strings such a byte is a syntax error;
//   - nesting deeper than 1 << 20 levels is invalid, and a kept string longer than 64 KiB once
//     decoded spoils the reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_reference.h"

namespace netcheck::fuzz {

struct ReferenceReply {
    bool valid = false;   // the first value parsed, and it is an object or null
    std::size_t end = 0;  // where the first value ends, when valid
    bool spoilt = false;  // a matching member held something other than a string or null
    std::string address;  // the last matching string
};

namespace reference_detail {

constexpr std::size_t kDeepest = std::size_t{1} << 20;
constexpr std::size_t kLongestAddress = 64 * 1024;

struct Cursor {
    std::string_view text;
    std::size_t pos = 0;
    std::size_t depth = 0;
};

inline bool more(const Cursor& c) {
    return c.pos < c.text.size();
}

inline char peek(const Cursor& c) {
    return more(c) ? c.text[c.pos] : '\0';
}

inline void skipSpace(Cursor& c) {
    while (more(c) && std::string_view(" \t\r\n").find(peek(c)) != std::string_view::npos) ++c.pos;
}

inline bool eat(Cursor& c, std::string_view word) {
    if (c.text.substr(c.pos, word.size()) != word) return false;
    c.pos += word.size();
    return true;
}

inline bool digitsFollow(Cursor& c) {
    std::size_t start = c.pos;
    while (more(c) && peek(c) >= '0' && peek(c) <= '9') ++c.pos;
    return c.pos > start;
}

inline bool readNumber(Cursor& c) {
    eat(c, "-");
    if (!eat(c, "0") && !(peek(c) >= '1' && peek(c) <= '9' && digitsFollow(c))) return false;
    if (eat(c, ".") && !digitsFollow(c)) return false;
    if (eat(c, "e") || eat(c, "E")) {
        if (!eat(c, "+")) eat(c, "-");
        if (!digitsFollow(c)) return false;
    }
    return true;
}

// One decoded piece of a string: a code unit from a \u escape, or a code point from raw text.
struct Piece {
    char32_t value;
    bool escaped;
};

inline void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    char bytes[4];
    for (int k = n - 1; k > 0; --k) {
        bytes[k] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    bytes[0] = static_cast<char>(kLead[n] | cp);
    out.append(bytes, static_cast<std::size_t>(n));
}

inline bool readHex4(Cursor& c, char32_t& unit) {
    if (c.pos + 4 > c.text.size()) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
        char h = c.text[c.pos++];
        std::string_view digits = "0123456789abcdef";
        std::size_t at = digits.find(h >= 'A' && h <= 'F' ? static_cast<char>(h + 32) : h);
        if (at == std::string_view::npos) return false;
        unit = unit * 16 + static_cast<char32_t>(at);
    }
    return true;
}

// Reads a string at the cursor (which is on its opening quote) into its decoded UTF-8 form.
inline bool readString(Cursor& c, std::string& out) {
    ++c.pos;
    std::vector<Piece> pieces;
    while (true) {
        if (!more(c)) return false;
        unsigned char b = static_cast<unsigned char>(c.text[c.pos]);
        if (b == '"') {
            ++c.pos;
            break;
        }
        if (b < 0x20) return false;
        if (b == '\\') {
            ++c.pos;
            if (!more(c)) return false;
            char e = c.text[c.pos++];
            std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            if (e == 'u') {
                char32_t unit;
                if (!readHex4(c, unit)) return false;
                pieces.push_back({unit, true});
            } else if (std::size_t at = from.find(e); at != std::string_view::npos) {
                pieces.push_back({static_cast<unsigned char>(to[at]), false});
            } else {
                return false;
            }
            continue;
        }
        char32_t cp;
        std::size_t len = decodeCodePoint(c.text.substr(c.pos), cp);
        if (len == 0) {
            pieces.push_back({0xFFFD, false});
            len = 1;
        } else {
            pieces.push_back({cp, false});
        }
        c.pos += len;
    }
    auto isHigh = [](const Piece& p) { return p.escaped && p.value >= 0xD800 && p.value < 0xDC00; };
    auto isLow = [](const Piece& p) { return p.escaped && p.value >= 0xDC00 && p.value < 0xE000; };
    out.clear();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (isHigh(pieces[k]) && k + 1 < pieces.size() && isLow(pieces[k + 1])) {
            appendUTF8(
                out, 0x10000 + ((pieces[k].value - 0xD800) << 10) + (pieces[k + 1].value - 0xDC00));
            ++k;
        } else if (isHigh(pieces[k]) || isLow(pieces[k])) {
            appendUTF8(out, 0xFFFD);
        } else {
            appendUTF8(out, pieces[k].value);
        }
    }
    return true;
}

inline bool readValue(Cursor& c);

// An array or object at the cursor; members' keys are read and dropped.
inline bool readContainer(Cursor& c, char close) {
    if (++c.depth > kDeepest) return false;
    ++c.pos;
    skipSpace(c);
    if (eat(c, std::string_view(&close, 1))) {
        --c.depth;
        return true;
    }
    while (true) {
        if (close == '}') {
            std::string key;
            if (peek(c) != '"' || !readString(c, key)) return false;
            skipSpace(c);
            if (!eat(c, ":")) return false;
        }
        if (!readValue(c)) return false;
        skipSpace(c);
        if (eat(c, std::string_view(&close, 1))) break;
        if (!eat(c, ",")) return false;
        skipSpace(c);
    }
    --c.depth;
    return true;
}

inline bool readValue(Cursor& c) {
    skipSpace(c);
    std::string ignored;
    switch (peek(c)) {
        case '{':
            return readContainer(c, '}');
        case '[':
            return readContainer(c, ']');
        case '"':
            return readString(c, ignored);
        case 't':
            return eat(c, "true");
        case 'f':
            return eat(c, "false");
        case 'n':
            return eat(c, "null");
        default:
            return readNumber(c);
    }
}

inline bool isIPName(const std::string& name) {
    if (name.size() != 2) return false;
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    return lower(name[0]) == 'i' && lower(name[1]) == 'p';
}

// The reply's own object: like readContainer, but it judges the members named "ip".
inline bool readReplyObject(Cursor& c, ReferenceReply& reply) {
    c.depth = 1;
    ++c.pos;
    skipSpace(c);
    if (eat(c, "}")) return true;
    while (true) {
        std::string key;
        if (peek(c) != '"' || !readString(c, key)) return false;
        skipSpace(c);
        if (!eat(c, ":")) return false;
        skipSpace(c);
        if (isIPName(key) && peek(c) == '"') {
            if (!readString(c, reply.address)) return false;
            if (reply.address.size() > kLongestAddress) reply.spoilt = true;
        } else if (isIPName(key) && peek(c) == 'n') {
            if (!eat(c, "null")) return false;
        } else {
            if (isIPName(key)) reply.spoilt = true;
            if (!readValue(c)) return false;
        }
        skipSpace(c);
        if (eat(c, "}")) return true;
        if (!eat(c, ",")) return false;
        skipSpace(c);
    }
}

}  // namespace reference_detail

inline ReferenceReply readReferenceReply(std::string_view body) {
    using namespace reference_detail;
    ReferenceReply reply;
    Cursor c{body};
    skipSpace(c);
    if (peek(c) == 'n') {
        reply.valid = eat(c, "null");
    } else if (peek(c) == '{') {
        reply.valid = readReplyObject(c, reply);
    }
    reply.end = c.pos;
    return reply;
}

// What the agent must return for the body.
inline std::string expectedAddress(const ReferenceReply& reply) {
    return reply.valid && !reply.spoilt ? reply.address : std::string();
}

}  // namespace netcheck::fuzz
