// PostgreSQL restarting under load (pg_ctl restart -m fast, then -m immediate): reports are
// answered 503 with Retry-After while it is down, the collector connects again by itself and
// says so once per change, every 200 is a row, and every row was sent (a report whose COMMIT
// was cut off may be stored once its client sends it again).
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace collector_test {
namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(CollectorTest, WhilePostgresRestartsReportsGet503AndEveryAcknowledgedOneIsStored) {
    netcheck::test::PgServer pg;  // its own cluster: restarting it touches no other test
    if (!pg.available()) GTEST_SKIP() << pg.skipReason();
    ASSERT_TRUE(pg.start()) << pg.error();
    dbPath = pg.uri();
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--submit-burst", "1000000000"}));

    std::mutex mutex;
    std::set<std::string> sent, acknowledged, refusedOnce;
    std::map<std::string, int> unexpected;  // "status: body" of any other answer
    std::atomic<bool> done{false};
    std::atomic<int> unavailable{0}, withoutRetryAfter{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            Client client(base());
            // Each report is sent until it gets its 200, as an agent's user would send again.
            for (int n = 0; n < 20000 && !done; ++n) {
                const std::string school = "outage-" + std::to_string(t) + "-" + std::to_string(n);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    sent.insert(school);
                }
                for (int attempt = 0; attempt < 400; ++attempt) {
                    const Reply r = client.post("/api/client_submit", reportBody(school));
                    std::lock_guard<std::mutex> lock(mutex);
                    if (r.status == 200) {
                        acknowledged.insert(school);
                        break;
                    }
                    if (r.status == 503) {
                        ++unavailable;
                        if (r.retryAfter != "5") ++withoutRetryAfter;
                        refusedOnce.insert(school);
                    } else {
                        ++unexpected[std::to_string(r.status) + ": " + r.body];
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const bool fast = pg.restart("fast");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const bool immediate = fast && pg.restart("immediate");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    done = true;
    for (std::thread& c : clients) c.join();
    ASSERT_TRUE(fast && immediate) << pg.error();

    EXPECT_TRUE(unexpected.empty()) << unexpected.begin()->first << stderrText();
    EXPECT_GT(unavailable, 0) << "no report was answered while the server was down";
    EXPECT_EQ(withoutRetryAfter, 0);
    // Back by itself: ready, storing, and each change said once.
    Client client(base());
    EXPECT_EQ(client.request("/healthz").status, 200) << stderrText();
    EXPECT_EQ(client.post("/api/client_submit", reportBody("after")).status, 200);
    const std::string log = stderrText();
    EXPECT_GE(occurrences(log, "database server unavailable"), 1u) << log;
    EXPECT_EQ(occurrences(log, "database server unavailable"),
              occurrences(log, "database server reachable again"))
        << log;

    std::string error;
    collector::PgConnection conn = collector::connectPostgres(dbPath, error);
    ASSERT_NE(conn, nullptr) << error;
    collector::PostgresConnection db(std::move(conn));
    std::map<std::string, int> rows;
    for (const std::string& school : storedSchools(db)) ++rows[school];
    for (const std::string& school : acknowledged)
        EXPECT_EQ(rows.count(school), 1u) << school << " got a 200 and is not stored";
    for (const auto& [school, count] : rows) {
        if (school == "after") continue;
        EXPECT_EQ(sent.count(school), 1u) << school;
        // Twice only when a cut-off COMMIT was made and the report then sent again.
        if (count > 1) {
            EXPECT_EQ(refusedOnce.count(school), 1u) << school << " x " << count;
        }
        EXPECT_LE(count, 2) << school;
    }
    EXPECT_GT(acknowledged.size(), 20u);
}

}  // namespace
}  // namespace collector_test
