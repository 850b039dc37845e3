/*
 * Splits and decodes the text of request targets and cookie headers, and encodes bytes for use in
 * a URL. The part of a target after its question mark goes through parseQuery into a map, which
 * getParam then reads by name. Malformed input raises no error: broken escapes stay as text,
 * absent names read as empty, and an unusable number gives the caller's fallback.
 */
#include "query_text.h"

#include <charconv>
#include <system_error>

#include "text.h"

namespace collector {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // For %4A this is 4 * 16 + 10 = 74, the letter J. A cut or non-hex escape such as "%4"
            // or "%zz" takes the branch below and stays as written.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> parseQuery(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (!pair.empty()) {
            // Splitting comes before decoding, so an encoded & or = stays inside its value.
            // emplace keeps the first of repeated names: a=1&a=2 gives 1.
            out.emplace(percentDecode(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

std::string getParam(const std::map<std::string, std::string>& query, const char* name) {
    const auto found = query.find(name);
    return found == query.end() ? "" : found->second;
}

// The result is a view into target and lives only as long as its bytes do.
std::string_view queryOf(std::string_view target) {
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string percentEncode(std::string_view bytes) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        // Unsigned, since a negative char would make the shift below index outside kHex; byte 0xE5
        // gives %E5.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '.' || u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// The first pair whose name matches exactly wins, and its value is returned without
// percent-decoding.
std::string cookieValue(std::string_view header, std::string_view name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view pair = netcheck::trimSpace(header.substr(start, end - start));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        start = end + 1;
    }
    return "";
}

long long parseCount(const std::string& text, long long fallback, long long max) {
    // Digits alone (an unsigned reading takes no sign); from_chars says when they overflow, so
    // every count up to max can be written.
    unsigned long long value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return fallback;
    // A number out of range is not clamped: with max 100, both 0 and 101 give the fallback.
    return value >= 1 && value <= static_cast<unsigned long long>(max)
               ? static_cast<long long>(value)
               : fallback;
}

}  // namespace collector
