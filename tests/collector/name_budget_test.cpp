// The budget of new school names per client, counted in the store: per IPv4 address and per
// IPv6 prefix, whole again in the next window, one budget for writers on one database however
// many there are (two collectors cannot both admit a client's last name), and a table that
// stays bounded in windows and in clients.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_queries.h"
#include "collector_fixture.h"
#include "name_budget.h"
#include "report_store.h"
#include "store_batch.h"
#include "store_engine.h"
#include "store_fixture.h"
#include "temp_dir.h"

namespace collector_test {
namespace {

using collector::NameBudget;
using namespace std::chrono_literals;

// The clock the stores' budgets count windows on in these tests.
std::atomic<long long> testNow{1'800'000'000};
long long testClock() {
    return testNow.load();
}

class NameBudgetTest : public ::testing::TestWithParam<Engine> {
  protected:
    netcheck::test::TempDir dir{"netcheck-name-budget"};
    TestDb t;  // the test's own connection, for its checks
    std::vector<std::unique_ptr<collector::StoreEngine>> engines;

    void SetUp() override {
        NC_SKIP_WITHOUT_ENGINE(GetParam());
        t.where = GetParam() == Engine::Sqlite ? dir.file("reports.db") : freshPgDatabase();
        ASSERT_FALSE(t.where.empty());
        ASSERT_NE(writer(), nullptr);
        std::string error;
        t.db = collector::openSqlConnection(t.where, collector::SqlAccess::ReadWrite, error);
        ASSERT_NE(t.db, nullptr) << error;
    }
    void TearDown() override {
        for (auto& e : engines) e->stop();
    }
    // Another writer on the store, as another collector opens it.
    collector::SqlConnection* writer() {
        std::string error;
        engines.push_back(collector::openStoreEngine(t.where, nullptr, nullptr, error));
        EXPECT_NE(engines.back(), nullptr) << error;
        return engines.back() ? &engines.back()->connection() : nullptr;
    }
    long long rows(const std::string& where = "") {
        return std::stoll(rowsOf(*t.db, "SELECT count(*) FROM name_budget" + where));
    }
};

std::vector<bool> take(collector::SqlConnection& db, NameBudget& budget,
                       const std::vector<std::string_view>& peers) {
    std::vector<bool> admitted;
    EXPECT_TRUE(collector::takeNewNames(db, budget, peers, testClock(), admitted)) << db.error;
    return admitted;
}

TEST_P(NameBudgetTest, EachClientHasItsOwnAndAnIPv6PrefixIsOneClient) {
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

    collector::SqlConnection& db = engines.front()->connection();
    NameBudget budget;
    budget.perHour = 2;
    // Another address of the same /64 shares what is spent; another client does not.
    EXPECT_EQ(take(db, budget, {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7",
                                "2001:db8:1:3::7"}),
              (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(take(db, budget, {"2001:db8:1:2::8"}), std::vector<bool>{false});
    // The window over, the budget is whole again.
    testNow += 3600;
    EXPECT_EQ(take(db, budget, {"2001:db8:1:2::5", "2001:db8:1:2::5", "2001:db8:1:2::5"}),
              (std::vector<bool>{true, true, false}));
    // No cap: everything taken, nothing counted.
    NameBudget open;
    const long long before = rows();
    EXPECT_EQ(take(db, open, {"192.0.2.1", "192.0.2.1"}), (std::vector<bool>{true, true}));
    EXPECT_EQ(rows(), before);
}

// One IPv6 network (a /48) gets rows for maxClientsPerNetwork of its clients a window and the
// rest of it share one count, so a site with many /64s neither takes every client's row nor
// gets a budget per /64; another network, an IPv4 client and a /48 prefix setting are apart.
TEST_P(NameBudgetTest, AnIPv6NetworkHasRowsForAFewOfItsClientsAndTheRestShareOne) {
    collector::SqlConnection& db = engines.front()->connection();
    NameBudget budget;
    budget.perHour = 2;
    budget.maxClientsPerNetwork = 2;
    testNow += 3600;
    EXPECT_EQ(take(db, budget,
                   {"2001:db8:1:1::1", "2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:2::1",
                    "2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:4::1", "2001:db8:1:4::1",
                    "2001:db8:2:1::1", "192.0.2.1"}),
              (std::vector<bool>{true, true, true, true, true, true, false, false, true, true}));
    EXPECT_EQ(take(db, budget, {"2001:db8:1:5::1", "2001:db8:1:1::1"}),
              (std::vector<bool>{false, false}));
    const std::string window = std::to_string(testClock() / 3600);
    EXPECT_EQ(rows(" WHERE window_start = " + window + " AND client LIKE '2001:db8:1:%'"), 2);
    EXPECT_EQ(rowsOf(*t.db, "SELECT names FROM name_budget WHERE window_start = " + window +
                                " AND client = ' clients'"),
              "4\n");
    // Clients counted by /48 have no network above them.
    NameBudget wide;
    wide.perHour = 1;
    wide.ipv6PrefixBits = 48;
    wide.maxClientsPerNetwork = 0;
    EXPECT_EQ(take(db, wide, {"2001:db8:9:1::1", "2001:db8:9:2::1", "2001:db8:a:1::1"}),
              (std::vector<bool>{true, false, true}));
}

// Past maxClients clients of a window share one count; the windows before the previous one
// are deleted, so the table holds at most two windows of maxClients clients and its two rows.
TEST_P(NameBudgetTest, TheTableStaysBoundedInWindowsAndClients) {
    collector::SqlConnection& db = engines.front()->connection();
    NameBudget budget;
    budget.perHour = 3;
    budget.maxClients = 4;
    budget.window = 60s;
    std::vector<std::string> addresses;
    for (int i = 0; i < 40; ++i) addresses.push_back("192.0.2." + std::to_string(i));
    std::vector<std::string_view> peers(addresses.begin(), addresses.end());
    for (int w = 0; w < 6; ++w) {
        testNow += 60;
        std::vector<bool> admitted;
        ASSERT_TRUE(collector::takeNewNames(db, budget, peers, testClock(), admitted)) << db.error;
        // Four clients with their own budget (one name each), then three names for the others.
        EXPECT_EQ(std::count(admitted.begin(), admitted.end(), true), 4 + 3) << w;
        EXPECT_LE(rows(), 2 * (4 + 2)) << w;
    }
    EXPECT_EQ(rows(" WHERE client = ' others'"), 2);
}

// The writer keeps the ids of the names it stored, never of the names past a cap (they have no
// row): a client sending new names past its cap all day grows no memory of the writer.
TEST_P(NameBudgetTest, TheWriterRemembersNoNamePastTheCap) {
    collector::ReportStore store(engines.front()->connection());
    store.budget.perHour = 2;
    for (int b = 0; b < 20; ++b) {
        std::vector<collector::StoredReport> batch;
        for (int k = 0; k < 5; ++k)
            batch.push_back(makeReport(k, "新学校 " + std::to_string(b * 5 + k)));
        for (collector::StoredReport& r : batch) r.peer = "198.51.100.7";
        EXPECT_EQ(collector::storeBatch(store, pointers(batch)).error, "");
    }
    // The two names taken and the bucket's own.
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM school_names"), "3\n");
    EXPECT_EQ(store.names.size(), 3u);
    collector::OverCapRow bucket;
    ASSERT_TRUE(collector::queryOverCap(*t.db, bucket)) << t.db->error;
    EXPECT_EQ(bucket.reports, 98);
}

// Two writers on PostgreSQL (two collectors' ReportStores) store batches of new names from one
// client at once: the names past the cap land in the bucket, whichever writer took them.
TEST_P(NameBudgetTest, WritersInParallelAdmitNoMoreThanTheCap) {
    if (GetParam() == Engine::Sqlite) GTEST_SKIP() << "one writer per SQLite file";
    constexpr long long kCap = 25;
    std::vector<std::unique_ptr<collector::ReportStore>> stores;
    stores.push_back(std::make_unique<collector::ReportStore>(engines.front()->connection()));
    collector::SqlConnection* second = writer();
    ASSERT_NE(second, nullptr);
    stores.push_back(std::make_unique<collector::ReportStore>(*second));
    for (auto& s : stores) s->budget.perHour = kCap;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int b = 0; b < 10; ++b) {
                std::vector<collector::StoredReport> batch;
                for (int k = 0; k < 4; ++k) {
                    batch.push_back(makeReport(k, "新学校 " + std::to_string(w) + "-" +
                                                      std::to_string(b) + "-" + std::to_string(k)));
                    batch.back().peer = "198.51.100.7";
                }
                const collector::BatchResult r =
                    collector::storeBatch(*stores[static_cast<std::size_t>(w)], pointers(batch));
                if (!r.error.empty()) ++failed;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    // Eighty new names: the cap's, and the bucket's own name.
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM school_names"), std::to_string(kCap + 1) + "\n");
    // The summaries as of a fold after both: a writer's last batch may have found the other
    // folding.
    ASSERT_TRUE(collector::foldSummaries(*stores.front())) << stores.front()->db.error;
    collector::OverCapRow bucket;
    ASSERT_TRUE(collector::queryOverCap(*t.db, bucket)) << t.db->error;
    EXPECT_EQ(bucket.reports, 80 - kCap);
    EXPECT_EQ(rowsOf(*t.db, "SELECT names FROM name_budget WHERE client = '198.51.100.7'"),
              "80\n");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, NameBudgetTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// The real collectors: two on one PostgreSQL database share each client's cap.
class SharedNameCapTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SharedNameCapTest, ::testing::Values(Engine::Postgres),
                         engineName);

TEST_P(SharedNameCapTest, NamesPastAClientsCapAtEitherCollectorCountInTheBucket) {
    const std::vector<std::string> args = {"--new-names-per-client", "3", "--submit-burst", "100"};
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", args));
    const std::string first = base();
    CollectorProcess second;
    ASSERT_NO_FATAL_FAILURE(startInto(second, "127.0.0.1:0", args));
    Client one(first), other(base());
    for (int n = 0; n < 10; ++n)
        ASSERT_EQ((n % 2 ? other : one)
                      .post("/api/client_submit", reportBody("新学校 " + std::to_string(n)))
                      .status,
                  200);
    ASSERT_TRUE(stopCollector(second, SIGTERM, 20s).exited);
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).exited);
    TestDb t;
    ASSERT_NO_FATAL_FAILURE(openStore(t));
    collector::SchoolPage page;
    ASSERT_TRUE(collector::querySchools(*t.db, {}, {}, {}, 0, -1, page)) << t.db->error;
    EXPECT_EQ(page.total, 3);
    collector::OverCapRow bucket;
    ASSERT_TRUE(collector::queryOverCap(*t.db, bucket)) << t.db->error;
    EXPECT_EQ(bucket.reports, 7);
}

}  // namespace
}  // namespace collector_test
