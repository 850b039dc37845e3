/*
 * Feeds resolv.conf texts to parseResolverOptions and compares the fields it returns. One table
 * covers timeout, attempts and the flags, the other ndots and the search list. Each row is parsed
 * on its own, so a field its text does not set shows the default: timeout 5, attempts 2, ndots 1.
 */
#include <gtest/gtest.h>

#include "resolv_options.h"

namespace netcheck {
namespace {

struct OptionsCase {
    const char* conf;
    int timeout;
    int attempts;
    bool singleRequest;
    bool trustAD;
};

TEST(ResolverOptions, ReadsTheOptionsLines) {
    // Values are held to a range, not refused: timeout 0 becomes 1 and 99 becomes 30, while
    // attempts stop at 1 and 5, even for a number too large for an int. A timeout that is no
    // number gives 1, not the default 5.
    const OptionsCase cases[] = {
        {"", 5, 2, false, false},
        {"nameserver 10.0.0.53\n", 5, 2, false, false},
        {"options timeout:1 attempts:1\n", 1, 1, false, false},
        {"options\ttimeout:3\r\noptions attempts:4\n", 3, 4, false, false},
        {"options timeout:1\noptions timeout:7\n", 7, 2, false, false},  // the last one wins
        {"options timeout:0 attempts:0\n", 1, 1, false, false},
        {"options timeout:99 attempts:99999999999\n", 30, 5, false, false},
        {"options timeout:x\n", 1, 2, false, false},
        {"options single-request\n", 5, 2, true, false},
        {"options single-request-reopen trust-ad\n", 5, 2, true, true},
        {"options ndots:2 rotate edns0\n", 5, 2, false, false},
        {"# options timeout:9\n; options attempts:4\n", 5, 2, false, false},
        {"search options timeout:9\n", 5, 2, false, false},
        {"optionstimeout:9\noptions timeout:2", 2, 2, false, false},  // no final newline
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.conf);
        ResolverOptions o = parseResolverOptions(c.conf);
        EXPECT_EQ(o.timeoutSeconds, c.timeout);
        EXPECT_EQ(o.attempts, c.attempts);
        EXPECT_EQ(o.singleRequest, c.singleRequest);
        EXPECT_EQ(o.trustAD, c.trustAD);
    }
}

struct SearchCase {
    const char* conf;
    int ndots;
    bool hasSearch;
    std::vector<std::string> search;
};

TEST(ResolverOptions, ReadsNdotsAndTheLastSearchOrDomainLine) {
    // hasSearch tells an empty search line from none at all. The later of search and domain
    // replaces the earlier list, and domain keeps only its first name. Unlike timeout, ndots may
    // be 0; 99 becomes 15.
    const SearchCase cases[] = {
        {"nameserver 10.0.0.53\n", 1, false, {}},
        {"search a.example b.example\n", 1, true, {"a.example", "b.example"}},
        {"domain x.example\nsearch y.example\n", 1, true, {"y.example"}},
        {"search y.example\ndomain x.example z.example\n", 1, true, {"x.example"}},
        {"search\n", 1, true, {}},
        {"options ndots:3\n", 3, false, {}},
        {"options ndots:99\n", 15, false, {}},
        {"options ndots:0\tsearch\n", 0, false, {}},
        {"searchx a.example\n", 1, false, {}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.conf);
        ResolverOptions o = parseResolverOptions(c.conf);
        EXPECT_EQ(o.ndots, c.ndots);
        EXPECT_EQ(o.hasSearch, c.hasSearch);
        EXPECT_EQ(o.search, c.search);
    }
}

}  // namespace
}  // namespace netcheck
