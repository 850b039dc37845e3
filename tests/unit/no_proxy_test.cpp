#include "no_proxy.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ProxyExceptions, EachFormMatchesWhatItNamesAndNothingElse) {
    struct {
        const char* list;
        const char* host;
        int port;
        bool exempt;
    } cases[] = {
        {"*", "collector.example.edu", 443, true},
        {"a.test, *", "collector.example.edu", 443, true},
        {"", "collector.example.edu", 443, false},
        {" , ,", "collector.example.edu", 443, false},
        // a host name: itself and its subdomains, any letter case, blanks trimmed
        {"example.edu", "example.edu", 443, true},
        {"example.edu", "collector.example.edu", 443, true},
        {"  EXAMPLE.edu\t", "Collector.Example.EDU", 443, true},
        {"example.edu", "badexample.edu", 443, false},
        {"example.edu", "example.edu.evil.test", 443, false},
        {"other.test,example.edu", "collector.example.edu", 443, true},
        // .domain and *.domain: subdomains only
        {".example.edu", "collector.example.edu", 443, true},
        {".example.edu", "example.edu", 443, false},
        {"*.example.edu", "a.b.example.edu", 443, true},
        {"*.example.edu", "example.edu", 443, false},
        {"*.example.edu", "xexample.edu", 443, false},
        // with a port: that port only (443 when the address names none)
        {"collector.example.edu:8443", "collector.example.edu", 8443, true},
        {"collector.example.edu:8443", "collector.example.edu", 443, false},
        {"example.edu:443", "collector.example.edu", 443, true},
        {"*.example.edu:8443", "collector.example.edu", 8443, true},
        {"*.example.edu:8443", "collector.example.edu", 9443, false},
        {"example.edu:notaport", "example.edu", 443, false},
        // IP literals, IPv6 in any spelling, with or without brackets
        {"192.0.2.10", "192.0.2.10", 443, true},
        {"192.0.2.10", "192.0.2.11", 443, false},
        {"192.0.2.10:8443", "192.0.2.10", 8443, true},
        {"192.0.2.10:8443", "192.0.2.10", 443, false},
        {"2001:db8::10", "[2001:db8::10]", 443, true},
        {"2001:DB8:0:0::10", "[2001:db8::10]", 443, true},
        {"[2001:db8::10]", "[2001:0db8::0010]", 443, true},
        {"[2001:db8::10]:8443", "[2001:db8::10]", 8443, true},
        {"[2001:db8::10]:8443", "[2001:db8::10]", 443, false},
        {"2001:db8::10", "[2001:db8::11]", 443, false},
        // CIDR blocks: hosts that are address literals inside them
        {"192.0.2.0/24", "192.0.2.77", 443, true},
        {"192.0.2.0/24", "198.51.100.1", 443, false},
        {"2001:db8::/32", "[2001:db8:1::5]", 443, true},
        {"2001:db8::/32", "[2001:db9::5]", 443, false},
        {"192.0.2.0/24", "collector.example.edu", 443, false},
        // a name entry never matches an address literal, nor an address entry a name
        {"2.10", "192.0.2.10", 443, false},
        {"192.0.2.10", "host.192.0.2.10", 443, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isProxyExempt(c.list, c.host, c.port), c.exempt)
            << "NO_PROXY=" << c.list << " host=" << c.host << " port=" << c.port;
}

}  // namespace
}  // namespace netcheck
