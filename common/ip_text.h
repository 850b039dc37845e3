// IP address texts: strict parsing, canonical formatting and CIDR membership.
//
// Hand-written rather than inet_pton/inet_ntop: the platform functions differ between libcs
// (glibc prints IPv4-compatible addresses such as ::102:304 in dotted form, BSDs accept other
// corner cases), and the tool's texts must be the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace netcheck {

// Sixteen bytes; an IPv4 address is held in its IPv4-mapped form ::ffff:a.b.c.d, so that a
// mapped address and a plain IPv4 address are the same value.
struct IPAddress {
    std::array<std::uint8_t, 16> bytes{};
};

// Accepts plain dotted decimal (four fields, each 0..255, no leading zeros) or a plain IPv6 text
// (with "::" and a dotted IPv4 tail). Zones, prefix lengths, ports and brackets are rejected.
std::optional<IPAddress> parseIP(std::string_view text);

// Dotted decimal for IPv4 (and IPv4-mapped); RFC 5952 otherwise.
std::string formatIP(const IPAddress& ip);

// "host:53" style endpoint text: an IPv6 host (any text with a colon) goes in brackets.
std::string endpointText(std::string_view host, int port);

IPAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
bool isIPv4(const IPAddress& ip);      // IPv4 or IPv4-mapped
bool isLoopback(const IPAddress& ip);  // 127.0.0.0/8 or ::1

// AF_INET or AF_INET6 socket address; nothing for any other family.
std::optional<IPAddress> fromSockaddr(const sockaddr* sa);

struct CIDRBlock {
    IPAddress base;
    int prefixBits = 0;  // counted over 128 bits; an IPv4 block adds 96
    bool v4 = false;
};

// "a.b.c.d/n" or "v6/n".
std::optional<CIDRBlock> parseCIDR(std::string_view text);
// An IPv4 block holds only IPv4 (or IPv4-mapped) addresses, an IPv6 block only IPv6 ones.
bool cidrContains(const CIDRBlock& block, const IPAddress& ip);

// The text a client is counted under: an IPv4 address (or IPv4-mapped IPv6 address) alone, an
// IPv6 address by its first ipv6PrefixBits bits as "2001:db8:1:2::/64" (a link-local zone
// dropped); text that is no address is its own key.
std::string prefixKey(std::string_view address, int ipv6PrefixBits);

}  // namespace netcheck
