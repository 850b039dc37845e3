// IP address texts. For the input as text: a parsed address formats to a canonical text that
// parses back to the same bytes, and parseIP accepts exactly what inet_pton accepts (with the
// same bytes). For the input's first 16 bytes as an address: formatIP round-trips and, away
// from the IPv4-mapped and IPv4-compatible ranges that glibc prints in dotted form, prints what
// inet_ntop prints.
//
// glibc's inet_pton agrees with our rules on every text we know of: four decimal fields without
// leading zeros for IPv4; for IPv6 up to four hex digits a group, one "::" standing for at least
// one zero group, a dotted tail only in the last 32 bits; no zones, prefixes, ports or brackets.
// Texts with a NUL byte are not compared, since inet_pton stops at the first one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ip_text.h"

namespace {

using netcheck::IPAddress;
using netcheck::fuzz::require;

void checkFormatting(const IPAddress& ip) {
    std::string text = netcheck::formatIP(ip);
    std::optional<IPAddress> back = netcheck::parseIP(text);
    require(back && back->bytes == ip.bytes, "formatIP parses back to the same address");
    require(netcheck::formatIP(*back) == text, "formatIP gives the canonical text");
    require(text.find_first_of("ABCDEF") == std::string::npos, "hex digits are lower case");
    require(netcheck::isIPv4(ip) == (text.find(':') == std::string::npos),
            "IPv4 and IPv4-mapped addresses print in dotted decimal");
}

// glibc prints ::a.b.c.d (first 96 bits zero, not ::1 or ::) and ::ffff:a.b.c.d dotted; we print
// the first as hex groups and the second as plain dotted decimal.
bool glibcPrintsDotted(const IPAddress& ip) {
    static constexpr std::uint8_t kZero[12] = {};
    if (netcheck::isIPv4(ip)) return true;
    if (std::memcmp(ip.bytes.data(), kZero, 12) != 0) return false;
    return ip.bytes[12] != 0 || ip.bytes[13] != 0;
}

void compareWithLibc(std::string_view text, const std::optional<IPAddress>& ours) {
    if (text.find('\0') != std::string_view::npos) return;
    std::string terminated(text);
    IPAddress theirs;
    bool accepted;
    if (text.find(':') == std::string_view::npos) {
        std::uint8_t quad[4];
        accepted = inet_pton(AF_INET, terminated.c_str(), quad) == 1;
        if (accepted) theirs = netcheck::ipv4(quad[0], quad[1], quad[2], quad[3]);
    } else {
        accepted = inet_pton(AF_INET6, terminated.c_str(), theirs.bytes.data()) == 1;
    }
    require(ours.has_value() == accepted, "parseIP accepts what inet_pton accepts");
    if (accepted) require(ours->bytes == theirs.bytes, "parseIP and inet_pton agree on the bytes");
}

void compareFormatting(const IPAddress& ip) {
    if (glibcPrintsDotted(ip)) return;
    char buf[INET6_ADDRSTRLEN];
    require(inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf) != nullptr, "inet_ntop works");
    require(netcheck::formatIP(ip) == buf, "formatIP prints what inet_ntop prints");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<IPAddress> parsed = netcheck::parseIP(text);
    if (parsed) checkFormatting(*parsed);
    compareWithLibc(text, parsed);

    if (size >= 16) {
        IPAddress raw;
        std::memcpy(raw.bytes.data(), data, 16);
        checkFormatting(raw);
        compareFormatting(raw);
    }
    return 0;
}
