/*
 * Fixes the rules for IP addresses as text: which spellings parse, how an address is written back,
 * and which block or class it belongs to. Parsing is strict and the other tests build their inputs
 * with it, so a fault there can show up in them too. A recurring rule is that an IPv4-mapped IPv6
 * address behaves as the IPv4 address inside it.
 */
#include "ip_text.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ParseIP, AcceptsOnlyPlainAddressTexts) {
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.53", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"256.1.1.1", false},
        {"010.0.0.53", false},  // leading zero
        {"10.0.0.053", false},
        {"10.0.0", false},
        {"10.0.0.5.3", false},
        {"10.0.0.53 ", false},
        {"1e.0.0.1", false},
        {"+1.2.3.4", false},
        {"2001:db8::53", true},
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"::ffff:1.2.3.4", true},
        {"64:ff9b::192.0.2.33", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7::8", false},  // "::" must stand for at least one group
        {"1:2:3:4:5:6:7", false},
        {"1::2::3", false},
        {"12345::1", false},
        {":1::", false},
        {"1:", false},
        {"fe80::1%en0", false},  // zone
        {"2001:db8::/32", false},
        {"[2001:db8::53]", false},
        {"10.0.0.53:53", false},
        {"10.0.0.53/24", false},
        {"::1.2.3", false},
        {"::01.2.3.4", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIP(c.text).has_value(), c.ok) << c.text;
}

// In "::FFFF:A01:203" the last two groups are the bytes 0a 01 02 03, hence 10.1.2.3. Without the
// ffff group, "::102:304" stays IPv6.
TEST(FormatIP, WritesDottedOrRfc5952) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped counts as IPv4
        {"::FFFF:A01:203", "10.1.2.3"},
        {"::102:304", "::102:304"},  // IPv4-compatible stays hexadecimal
        {"2001:0DB8:0000:0000:0000:0000:0000:0053", "2001:db8::53"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2408:c612::1", "2408:c612::1"},
    };
    for (const auto& c : cases) {
        auto ip = parseIP(c.in);
        // Stops before the dereference below, which would be undefined on an address that did not
        // parse.
        ASSERT_TRUE(ip) << c.in;
        EXPECT_EQ(formatIP(*ip), c.want) << c.in;
    }
}

TEST(CIDR, IPv4BlockHoldsIPv4AndMappedAddressesOnly) {
    auto block = parseCIDR("198.18.0.0/15");
    ASSERT_TRUE(block);
    struct {
        const char* ip;
        bool in;
    } cases[] = {
        {"198.18.0.0", true},          {"198.19.255.255", true},
        {"198.17.255.255", false},     {"198.20.0.1", false},
        {"::ffff:198.18.5.5", true},   {"::c612:1", false},  // last 32 bits in range, but IPv6
        {"2001:db8::c612:505", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cidrContains(*block, *parseIP(c.ip)), c.in) << c.ip;
    // The prefix length is required, may not exceed 32 for IPv4 and may not have a leading zero.
    EXPECT_FALSE(parseCIDR("198.18.0.0"));
    EXPECT_FALSE(parseCIDR("198.18.0.0/33"));
    EXPECT_FALSE(parseCIDR("198.18.0.0/015"));
}

TEST(IPClasses, LoopbackAndFamily) {
    EXPECT_TRUE(isLoopback(*parseIP("127.5.5.5")));
    EXPECT_TRUE(isLoopback(*parseIP("::1")));
    EXPECT_TRUE(isLoopback(*parseIP("::ffff:127.0.0.1")));
    EXPECT_FALSE(isLoopback(*parseIP("::2")));
    EXPECT_FALSE(isLoopback(*parseIP("128.0.0.1")));
    EXPECT_TRUE(isIPv4(*parseIP("169.254.1.1")));
    EXPECT_FALSE(isIPv4(*parseIP("2001:db8::1")));
}

}  // namespace
}  // namespace netcheck
