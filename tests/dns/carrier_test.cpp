#include <gtest/gtest.h>

#include "carrier.h"

namespace netcheck {
namespace {

struct CarrierCase {
    const char* text;
    const char* label;
};

TEST(Carrier, LabelsByTheFirstMatchingRule) {
    const CarrierCase cases[] = {
        // The 198.18.0.0/15 block, parsed as an address.
        {"198.18.0.0", "移动"},
        {"198.18.5.5", "移动"},
        {"198.19.255.255", "移动"},
        {"198.17.255.255", "未知"},
        {"198.20.0.1", "未知"},
        {"::ffff:198.18.0.1", "移动"},  // IPv4-mapped counts as IPv4
        {"::198.18.0.1", "未知"},       // IPv4-compatible is IPv6: no block match, no c612 text
        {"64:ff9b::198.19.0.1", "未知"},
        // The block's numbers seen as IPv6 groups, as text.
        {"2408:c612::1", "移动"},
        {"2408:c613::1", "移动"},
        {"64:ff9b::c612:1", "移动"},
        {"2408:C612::1", "未知"},  // case-sensitive
        {"2408:c614::1", "未知"},
        // Exact texts.
        {"112.0.0.139", "移动"},
        {"218.0.0.189", "电信"},
        {"221.0.0.130", "联通"},
        {"166.111.0.61", "教育网"},
        {"112.0.0.13", "未知"},
        {"112.0.0.1390", "未知"},
        {"166.111.0.6", "未知"},
        {" 166.111.0.61", "未知"},  // compared byte for byte, no trimming
        {"166.111.000.61", "未知"},
        {"", "未知"},
        {"not an address", "未知"},
        {"198.18.0.1/15", "未知"},  // a CIDR text is not an address
    };
    for (const CarrierCase& c : cases) EXPECT_EQ(getIPISP(c.text), c.label) << "text: " << c.text;
}

}  // namespace
}  // namespace netcheck
