#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_probe.h"
#include "ip_text.h"

namespace netcheck {
namespace {

std::vector<IPAddress> addresses(const std::vector<std::string>& texts) {
    std::vector<IPAddress> out;
    for (const std::string& t : texts) {
        auto ip = parseIP(t);
        EXPECT_TRUE(ip) << t;
        if (ip) out.push_back(*ip);
    }
    return out;
}

struct FormatCase {
    std::vector<std::string> answers;
    std::string expected;
};

TEST(AnswerFormat, IPv4InAnswerOrderAndIPv6OnlyWithoutIPv4) {
    const FormatCase cases[] = {
        {{}, ""},
        {{"112.0.0.139"}, "112.0.0.139 (移动)"},
        // Answer order, duplicates kept, no sorting.
        {{"10.2.3.4", "112.0.0.139", "10.2.3.4"},
         "10.2.3.4 (未知), 112.0.0.139 (移动), 10.2.3.4 (未知)"},
        // IPv6 answers are left out as soon as there is one IPv4 answer, wherever it stands.
        {{"2001:db8::1", "198.18.0.1", "2408:c612::1"}, "198.18.0.1 (移动)"},
        // An IPv4-mapped answer is IPv4, written in dotted decimal.
        {{"2001:db8::1", "::ffff:221.0.0.130"}, "221.0.0.130 (联通)"},
        // IPv6 only: every answer, RFC 5952 form, labelled from that form.
        {{"2408:C612:0:0:0:0:0:1", "2001:0db8::0:1"}, "2408:c612::1 (移动), 2001:db8::1 (未知)"},
        {{"2001:db8:0:0:1:0:0:1"}, "2001:db8::1:0:0:1 (未知)"},
        // IPv4-compatible addresses are IPv6 and never come out dotted.
        {{"::1.2.3.4"}, "::102:304 (未知)"},
        {{"::198.18.0.1"}, "::c612:1 (移动)"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(formatAnswers(addresses(c.answers)), c.expected);
    }
}

}  // namespace
}  // namespace netcheck
