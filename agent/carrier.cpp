#include "carrier.h"

#include "ip_text.h"

namespace netcheck {

namespace {

enum class Match { InBlock, Contains, Equals };

struct CarrierRule {
    Match match;
    std::string_view pattern;
    const char* label;
};

// First match wins. The text rules compare the address text exactly as the resolver side
// wrote it (dotted decimal, or lower-case RFC 5952); "c612"/"c613" are 198.18/198.19 seen as
// IPv6 groups.
constexpr CarrierRule kCarrierRules[] = {
    {Match::InBlock, "198.18.0.0/15", "移动"}, {Match::Contains, "c612", "移动"},
    {Match::Contains, "c613", "移动"},         {Match::Equals, "112.0.0.139", "移动"},
    {Match::Equals, "218.0.0.189", "电信"},    {Match::Equals, "221.0.0.130", "联通"},
    {Match::Equals, "166.111.0.61", "教育网"},
};

bool matches(const CarrierRule& rule, std::string_view text) {
    switch (rule.match) {
        case Match::InBlock: {
            auto block = parseCIDR(rule.pattern);
            auto ip = parseIP(text);
            return block && ip && cidrContains(*block, *ip);
        }
        case Match::Contains:
            return text.find(rule.pattern) != std::string_view::npos;
        case Match::Equals:
            return text == rule.pattern;
    }
    return false;
}

}  // namespace

std::string getIPISP(std::string_view addressText) {
    for (const CarrierRule& rule : kCarrierRules)
        if (matches(rule, addressText)) return rule.label;
    return "未知";
}

}  // namespace netcheck
