/*
 * Checks a host and port against a comma-separated exception list and stops at the first entry
 * that matches. Host and list are lowercased once, and the helpers then work on views into those
 * copies. Each entry is tried as a wildcard, then as an address block, then as a name or address
 * with an optional port. An entry that cannot be read matches nothing and does not stop the
 * search.
 */
#include "no_proxy.h"

#include <optional>
#include <string>

#include "ip_text.h"
#include "text.h"

namespace netcheck {

namespace {

std::string_view trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// A port text of digits only, in range; nothing otherwise.
std::optional<int> parsePort(std::string_view text) {
    // Five digits at most keep the sum within int: 99999 is the largest value that reaches the
    // range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

struct Entry {
    std::string_view name;  // host, domain or address text, without brackets and port
    std::optional<int> port;
};

// Splits "name", "name:port", "[v6]" and "[v6]:port"; a bare IPv6 literal has no port.
std::optional<Entry> splitEntry(std::string_view entry) {
    // Reads the first character unchecked, so entry must not be empty; isProxyExempt skips empty
    // entries.
    if (entry.front() == '[') {
        std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        Entry e{entry.substr(1, close - 1), std::nullopt};
        std::string_view rest = entry.substr(close + 1);
        if (rest.empty()) return e;
        if (rest.front() != ':') return std::nullopt;
        e.port = parsePort(rest.substr(1));
        if (!e.port) return std::nullopt;
        return e;
    }
    // Must come before the search for a colon, or the last group of ::1 would be looked at as a
    // port.
    if (parseIP(entry)) return Entry{entry, std::nullopt};
    std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return Entry{entry, std::nullopt};
    // More than one colon without brackets is neither an address nor name:port, so the entry is
    // dropped.
    if (entry.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
    auto port = parsePort(entry.substr(colon + 1));
    if (!port) return std::nullopt;
    return Entry{entry.substr(0, colon), port};
}

bool nameMatches(std::string_view pattern, std::string_view host) {
    // Leaves the dot in place, so *.example.edu becomes .example.edu and takes the subdomain
    // branch.
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    if (pattern.starts_with('.'))  // subdomains only
        return host.size() > pattern.size() && host.ends_with(pattern);
    if (host == pattern) return true;
    // The character before the suffix must be a dot: a.example.edu matches example.edu, but
    // badexample.edu does not.
    return host.size() > pattern.size() && host.ends_with(pattern) &&
           host[host.size() - pattern.size() - 1] == '.';
}

bool entryMatches(std::string_view entry, std::string_view host,
                  const std::optional<IPAddress>& hostIP, int port) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
        auto block = parseCIDR(entry);
        // A host given by name never matches a block, as it is not looked up here.
        return block && hostIP && cidrContains(*block, *hostIP);
    }
    auto split = splitEntry(entry);
    if (!split || split->name.empty()) return false;
    if (split->port && *split->port != port) return false;
    // Comparing parsed bytes instead of text lets different spellings of one IPv6 address match.
    if (auto ip = parseIP(split->name)) return hostIP && hostIP->bytes == ip->bytes;
    // A host that is an address literal is kept out of suffix matching, so a name entry cannot
    // match the tail of its digits.
    return !hostIP && nameMatches(split->name, host);
}

}  // namespace

bool isProxyExempt(std::string_view list, std::string_view host, int port) {
    const std::string lowerHost = lowerASCII(withoutBrackets(host));
    const std::optional<IPAddress> hostIP = parseIP(lowerHost);
    const std::string lowerList = lowerASCII(list);
    // A view into lowerList, which therefore has to be a named variable that outlives the loop.
    std::string_view rest = lowerList;
    while (true) {
        std::size_t comma = rest.find(',');
        // Without a comma left, substr takes the whole remainder, so the last entry is tested
        // before the loop gives up.
        std::string_view entry = trimBlanks(rest.substr(0, comma));
        if (!entry.empty() && entryMatches(entry, lowerHost, hostIP, port)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace netcheck
