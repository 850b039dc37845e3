// The budget of new school names per client: counted per IPv4 address and per IPv6 prefix,
// given back when its window ends, and bounded in the clients it remembers.
#include <gtest/gtest.h>

#include "name_budget.h"

namespace collector_test {
namespace {

using collector::NameBudget;
using collector::takeNewName;
using namespace std::chrono_literals;

TEST(NameBudgetTest, EachClientHasItsOwnAndAnIPv6PrefixIsOneClient) {
    const struct {
        const char* peer;
        const char* client;
    } cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"::ffff:198.51.100.7", "198.51.100.7"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(collector::budgetClient(c.peer, 64), c.client) << c.peer;

    NameBudget budget;
    budget.perHour = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(takeNewName(budget, "2001:db8:1:2::5", start));
    EXPECT_TRUE(takeNewName(budget, "2001:db8:1:2::6", start));
    // Another address of the same /64 shares what is spent; another client does not.
    EXPECT_FALSE(takeNewName(budget, "2001:db8:1:2::7", start + 10min));
    EXPECT_TRUE(takeNewName(budget, "2001:db8:1:3::7", start + 10min));
    // The window over, the budget is whole again.
    EXPECT_TRUE(takeNewName(budget, "2001:db8:1:2::5", start + 61min));
}

TEST(NameBudgetTest, ClientsRememberedStayBoundedAndNoCapTakesEverything) {
    NameBudget budget;
    budget.perHour = 1;
    budget.maxClients = 4;
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(takeNewName(budget, "192.0.2." + std::to_string(i), now)) << i;
    EXPECT_LE(budget.clients.size(), 4u);

    NameBudget open;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(takeNewName(open, "192.0.2.1", now));
    EXPECT_TRUE(open.clients.empty());
}

}  // namespace
}  // namespace collector_test
