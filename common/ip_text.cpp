/*
 * Parses, formats and compares IP addresses as sixteen bytes in network order. Text and socket
 * addresses are first turned into that one form, with IPv4 under the mapped prefix, so the
 * formatting, loopback, block and key functions work on bytes and ask isIPv4 which family they
 * have. The parsers are strict: they must consume the whole text, and they return nothing on
 * failure. No state is shared between calls.
 */
#include "ip_text.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace netcheck {

namespace {

// Both ipv4, which writes this prefix, and isIPv4, which tests for it, depend on it.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal fields, each 0..255, without leading zeros; exactly the whole text.
bool parseDotted(std::string_view text, std::uint8_t out[4]) {
    std::size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit is left unread
        // and then fails, either where a dot is expected or at the final length check.
        while (pos < text.size() && isDigit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
        out[field] = static_cast<std::uint8_t>(value);
    }
    return pos == text.size();
}

// Groups are written from the left as they are read, and ellipsis remembers where "::" stood; once
// the text ends, the bytes after that point are moved to the right end and the gap is zeroed.
std::optional<IPAddress> parseV6(std::string_view text) {
    IPAddress ip;
    int ellipsis = -1;  // byte index where "::" stands
    std::size_t i = 0;  // bytes filled
    std::size_t pos = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        ellipsis = 0;
        pos = 2;
        if (pos == text.size()) return ip;
    }
    while (i < 16) {
        // A group of up to four hex digits, or a dotted IPv4 tail.
        std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && hexValue(text[pos]) >= 0 && pos - start < 4) {
            value = value * 16 + static_cast<unsigned>(hexValue(text[pos]));
            ++pos;
        }
        // An empty group ends up here, such as the one in ":1" or after the first two colons of
        // ":::".
        if (pos == start) return std::nullopt;
        // The digits just read were the first decimal field, so the tail is parsed again from
        // start. Without "::" it must follow exactly six groups (12 bytes); with one it only has
        // to fit.
        if (pos < text.size() && text[pos] == '.') {
            if (ellipsis < 0 && i != 12) return std::nullopt;
            if (i + 4 > 16) return std::nullopt;
            std::uint8_t quad[4];
            if (!parseDotted(text.substr(start), quad)) return std::nullopt;
            std::memcpy(&ip.bytes[i], quad, 4);
            i += 4;
            pos = text.size();
            break;
        }
        if (pos < text.size() && hexValue(text[pos]) >= 0) return std::nullopt;  // 5+ digits
        ip.bytes[i] = static_cast<std::uint8_t>(value >> 8);
        ip.bytes[i + 1] = static_cast<std::uint8_t>(value);
        i += 2;
        if (pos == text.size()) break;
        if (text[pos] != ':') return std::nullopt;
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            if (ellipsis >= 0) return std::nullopt;  // only one "::"
            ellipsis = static_cast<int>(i);
            ++pos;
            if (pos == text.size()) break;
        } else if (pos == text.size()) {
            return std::nullopt;  // trailing single colon
        }
    }
    // Text left over after sixteen bytes, such as a ninth group, is refused here.
    if (pos != text.size()) return std::nullopt;
    if (i < 16) {
        if (ellipsis < 0) return std::nullopt;
        std::size_t shift = 16 - i;
        // Copies from the last byte down, since source and target may overlap. For "1::2", i is 4,
        // ellipsis 2 and shift 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13 are zeroed.
        for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);)
            ip.bytes[j + shift] = ip.bytes[j];
        for (std::size_t j = static_cast<std::size_t>(ellipsis);
             j < static_cast<std::size_t>(ellipsis) + shift; ++j)
            ip.bytes[j] = 0;
    } else if (ellipsis >= 0) {
        return std::nullopt;  // "::" must stand for at least one zero group
    }
    return ip;
}

}  // namespace

std::string endpointText(std::string_view host, int port) {
    std::string text;
    bool v6 = host.find(':') != std::string_view::npos;
    // Built by appending: GCC 12 misreports "literal" + std::string&& under -O3 (-Wrestrict).
    if (v6) text += '[';
    text += host;
    if (v6) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

IPAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IPAddress ip;
    std::memcpy(ip.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    ip.bytes[12] = a;
    ip.bytes[13] = b;
    ip.bytes[14] = c;
    ip.bytes[15] = d;
    return ip;
}

std::optional<IPAddress> parseIP(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        std::uint8_t quad[4];
        if (!parseDotted(text, quad)) return std::nullopt;
        return ipv4(quad[0], quad[1], quad[2], quad[3]);
    }
    return parseV6(text);
}

bool isIPv4(const IPAddress& ip) {
    return std::memcmp(ip.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// The IPv4 test comes first, so a mapped 127.x.x.x address counts as loopback too.
bool isLoopback(const IPAddress& ip) {
    if (isIPv4(ip)) return ip.bytes[12] == 127;
    for (std::size_t k = 0; k < 15; ++k)
        if (ip.bytes[k] != 0) return false;
    return ip.bytes[15] == 1;
}

std::string formatIP(const IPAddress& ip) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    if (isIPv4(ip)) {
        for (std::size_t k = 12; k < 16; ++k) {
            if (k > 12) out += '.';
            out += std::to_string(ip.bytes[k]);
        }
        return out;
    }
    unsigned groups[8];
    for (std::size_t g = 0; g < 8; ++g)
        groups[g] = (unsigned{ip.bytes[2 * g]} << 8) | ip.bytes[2 * g + 1];
    // RFC 5952: the longest run of two or more zero groups (the first of equals) becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int start = g;
        while (g < 8 && groups[g] == 0) ++g;
        // The strict comparison keeps the first of equally long runs, and a single zero group is
        // never shortened.
        if (g - start > bestLen && g - start >= 2) {
            bestStart = start;
            bestLen = g - start;
        }
    }
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            out += "::";
            // Together with the loop's own increment this skips the whole run.
            g += bestLen - 1;
            continue;
        }
        // After "::" no further colon is due: 2001:db8::1 is built as "2001:db8", "::", "1".
        if (!out.empty() && out.back() != ':') out += ':';
        char buf[4];
        int n = 0;
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (groups[g] >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit always stays: 0x0db8 gives "db8" and 0
            // gives "0".
            if (leading && digit == 0 && shift > 0) continue;
            leading = false;
            buf[n++] = kHex[digit];
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The caller must have a full sockaddr_in or sockaddr_in6 behind the pointer, as the family says.
// Copying out avoids alignment and aliasing trouble, and the address bytes are already in network
// order.
std::optional<IPAddress> fromSockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    IPAddress ip;
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        std::uint8_t quad[4];
        std::memcpy(quad, &sin.sin_addr, 4);
        return ipv4(quad[0], quad[1], quad[2], quad[3]);
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        std::memcpy(ip.bytes.data(), &sin6.sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

std::optional<CIDRBlock> parseCIDR(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parseIP(text.substr(0, slash));
    if (!ip) return std::nullopt;
    // The notation decides the family, not the address: text with a colon makes an IPv6 block even
    // when the address is mapped.
    bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    std::string_view bitsText = text.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0'))
        return std::nullopt;
    int bits = 0;
    for (char c : bitsText) {
        if (!isDigit(c)) return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits > (v4 ? 32 : 128)) return std::nullopt;
    CIDRBlock block{*ip, v4 ? bits + 96 : bits, v4};
    return block;
}

bool cidrContains(const CIDRBlock& block, const IPAddress& ip) {
    if (block.v4 != isIPv4(ip)) return false;
    int bits = block.prefixBits;
    for (std::size_t k = 0; k < 16 && bits > 0; ++k, bits -= 8) {
        std::uint8_t mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((ip.bytes[k] & mask) != (block.base.bytes[k] & mask)) return false;
    }
    return true;
}

std::string prefixKey(std::string_view address, int ipv6PrefixBits) {
    // The zone is cut off only for parsing; text that still fails to parse is returned whole, zone
    // included.
    const std::optional<IPAddress> ip = parseIP(address.substr(0, address.find('%')));
    if (!ip) return std::string(address);
    if (isIPv4(*ip)) return formatIP(*ip);
    const int bits = std::clamp(ipv6PrefixBits, 0, 128);
    IPAddress masked = *ip;
    for (int i = 0; i < 16; ++i) {
        const int keep = std::clamp(bits - 8 * i, 0, 8);
        // Shifting 0xFF00 right by keep brings that many one bits into the low byte: 0 gives 0x00,
        // 4 gives 0xF0, 8 gives 0xFF. With 64 bits, "fe80::1%eth0" becomes "fe80::/64".
        masked.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xFF00 >> keep);
    }
    return formatIP(masked) + "/" + std::to_string(bits);
}

}  // namespace netcheck
