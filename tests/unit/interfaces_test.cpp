/*
 * Checks how resolver configuration and system interfaces become the records and the one-line text
 * that describe a machine's network. The parser and the builder get literal input, including the
 * outbound address that a probe would supply, so their results do not depend on the host. The last
 * test is different: it lists the real interfaces of the machine it runs on.
 */
#include "interfaces.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Strings = std::vector<std::string>;

// The keyword is case-sensitive and must be followed by a space, so a tab there rejects the line.
// What remains after trimming has to be a bare address, which rules out zones and trailing
// comments. In the case of length 41, the NUL spoils the first address but the line after it is
// still read.
TEST(ParseNameServers, TakesNameserverLinesThatHoldAnAddress) {
    struct {
        std::string conf;
        Strings want;
    } cases[] = {
        {"nameserver 10.0.0.53\n", {"10.0.0.53"}},
        {"   nameserver    10.0.0.53   \n", {"10.0.0.53"}},
        {"nameserver 10.0.0.53\r\nnameserver 10.0.0.54", {"10.0.0.53", "10.0.0.54"}},
        {"nameserver\t10.0.0.53\n", {}},
        {"#nameserver 10.0.0.53\n", {}},
        {"Nameserver 10.0.0.53\n", {}},
        {"nameserver fe80::1%en0\n", {}},
        {"nameserver 2001:db8::53\n", {"2001:db8::53"}},
        {"nameserver 2001:DB8:0::53\n", {"2001:DB8:0::53"}},  // kept as written
        {"nameserver 10.0.0.53 # office\n", {}},
        {"nameserver 010.0.0.53\n", {}},
        {"nameserver\n", {}},
        {"search campus.example\noptions ndots:2\nnameserver 10.0.0.53\nnameserver 10.0.0.53\n",
         {"10.0.0.53", "10.0.0.53"}},  // duplicates kept
        {"\u3000nameserver 10.0.0.1\u00a0\n", {"10.0.0.1"}},
        {std::string("nameserver 10.0.0.1\0\nnameserver 10.0.0.2\n", 41), {"10.0.0.2"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseNameServers(c.conf), c.want) << c.conf;
}

// Dereferences without a check, so text must be a valid address; anything else is undefined
// behaviour rather than a test failure.
IPAddress ip(const char* text) {
    return *parseIP(text);
}

TEST(BuildInterfacesInfo, KeepsUpNonLoopbackInterfacesWithIPv4) {
    std::vector<SystemInterface> ifaces = {
        {"lo", true, true, {ip("127.0.0.1"), ip("::1")}},
        {"en0", true, false, {ip("fe80::1"), ip("10.1.2.3"), ip("169.254.7.7")}},
        {"en1", false, false, {ip("10.9.9.9")}},    // down
        {"en2", true, false, {ip("2001:db8::2")}},  // IPv6 only
        {"en3", true, false, {ip("127.0.0.9"), ip("::ffff:192.168.5.5")}},
    };
    InterfacesInfo info = buildInterfacesInfo(ifaces, {"10.0.0.53", "10.0.0.54"}, "10.1.2.3");
    ASSERT_EQ(info.records.size(), 2u);
    EXPECT_EQ(info.records[0].Name, "en0");
    EXPECT_EQ(info.records[0].IPs, (Strings{"10.1.2.3", "169.254.7.7"}));
    EXPECT_EQ(info.records[1].IPs, (Strings{"192.168.5.5"}));
    EXPECT_EQ(info.records[1].DNS, (Strings{"10.0.0.53", "10.0.0.54"}));
    // Records are joined by ";", the three fields by "|" and the lists inside a field by ",".
    EXPECT_EQ(info.text,
              "en0|10.1.2.3,169.254.7.7|10.0.0.53,10.0.0.54;en3|192.168.5.5|10.0.0.53,10.0.0.54");
    EXPECT_EQ(info.outboundIF, "en0 (10.1.2.3)");
}

// The outbound address is looked up among the interfaces' own addresses. An unmatched address is
// still reported under a placeholder name, while an empty one gives an empty result.
TEST(BuildInterfacesInfo, OutboundInterfaceNaming) {
    std::vector<SystemInterface> twins = {
        {"en0", true, false, {ip("10.1.2.3")}},
        {"utun4", true, false, {ip("10.1.2.3")}},
    };
    struct {
        std::string outbound, want;
    } cases[] = {
        {"10.1.2.3", "utun4 (10.1.2.3)"},  // the later one wins
        {"10.8.0.2", "未知 (10.8.0.2)"},   // no listed interface carries it
        {"", ""},                          // probe failed
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildInterfacesInfo(twins, {}, c.outbound).outboundIF, c.want) << c.outbound;
}

// The bar stays so that a record keeps its three fields even when the last is empty; with no
// records there is no text at all.
TEST(BuildInterfacesInfo, NoNameServersLeaveTrailingBar) {
    InterfacesInfo info =
        buildInterfacesInfo({{"en0", true, false, {ip("10.1.2.3")}}}, {}, "10.1.2.3");
    EXPECT_EQ(info.text, "en0|10.1.2.3|");
    EXPECT_TRUE(buildInterfacesInfo({}, {"10.0.0.53"}, "").text.empty());
}

// Needs a host whose loopback interface carries 127.0.0.1. found is never reset, so further
// loopback interfaces or addresses do no harm.
TEST(ListSystemInterfaces, FindsLoopbackWithItsAddress) {
    bool found = false;
    for (const SystemInterface& iface : listSystemInterfaces()) {
        if (!iface.loopback) continue;
        for (const IPAddress& a : iface.addresses) found = found || formatIP(a) == "127.0.0.1";
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace netcheck
