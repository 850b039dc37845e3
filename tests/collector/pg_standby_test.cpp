// DEPLOYMENT.md's standby, for real: a cluster pair of the test's own (a primary and its
// streaming standby, synchronous, on free ports), two collectors on the multi-host URI with
// target_session_attrs=read-write, the primary stopped and the standby promoted while agents
// post. The collectors find the new primary by themselves, and every report that got a 200 is
// on it.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace collector_test {
namespace {

TEST_F(CollectorTest, APromotedStandbyTakesOverWithNoAcknowledgedReportLost) {
    netcheck::test::PgServer primary, standby;
    if (!primary.available()) GTEST_SKIP() << primary.skipReason();
    ASSERT_TRUE(primary.start()) << primary.error();
    ASSERT_TRUE(standby.startStandbyOf(primary)) << standby.error();
    bool ok = false;
    // COMMIT waits for the standby: what got a 200 is on both.
    for (const char* sql :
         {"ALTER SYSTEM SET synchronous_standby_names = '*'", "SELECT pg_reload_conf()"}) {
        const std::string out = primary.psql(sql, &ok);
        ASSERT_TRUE(ok) << out;
    }
    std::string sync;
    for (int i = 0; i < 200 && sync != "sync\n"; ++i) {
        sync = primary.psql("SELECT sync_state FROM pg_stat_replication", &ok);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(sync, "sync\n") << primary.log();

    dbPath = "postgresql://netcheck@127.0.0.1:" + std::to_string(primary.port()) +
             ",127.0.0.1:" + std::to_string(standby.port()) +
             "/netcheck?passfile=" + primary.passFile() + "&target_session_attrs=read-write";
    CollectorProcess other;
    std::string bases[2];
    ASSERT_NO_FATAL_FAILURE(startInto(other, "127.0.0.1:0", {"--submit-burst", "1000000000"}));
    bases[1] = base();
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--submit-burst", "1000000000"}));
    bases[0] = base();

    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::map<std::string, int> unexpected;
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            Client client(bases[t % 2]);
            // Each report until its 200, as an agent's user sends again.
            for (int n = 0; n < 20000 && !done; ++n) {
                const std::string school = "standby-" + std::to_string(t) + "-" + std::to_string(n);
                for (int attempt = 0; attempt < 600; ++attempt) {
                    const Reply r = client.post("/api/client_submit", reportBody(school));
                    std::lock_guard<std::mutex> lock(mutex);
                    if (r.status == 200) {
                        acknowledged.insert(school);
                        break;
                    }
                    if (r.status != 503) ++unexpected[std::to_string(r.status) + " " + r.body];
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(1s);
    // The failover: the primary goes, the standby is promoted.
    primary.stop("fast");
    ASSERT_TRUE(standby.promote()) << standby.error();
    std::size_t atPromotion = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        atPromotion = acknowledged.size();
    }
    // Posting goes on until both collectors have stored on the new primary (bounded).
    for (int i = 0; i < 600; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (acknowledged.size() > atPromotion + 40) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    for (std::thread& c : clients) c.join();

    EXPECT_TRUE(unexpected.empty()) << unexpected.begin()->first << stderrText();
    EXPECT_GT(acknowledged.size(), atPromotion) << "nothing stored after the promotion\n"
                                                << stderrText() << readFile(other.stderrPath);
    std::string error;
    collector::SqlConnectionPtr db = collector::openSqlConnection(
        "postgresql://netcheck@127.0.0.1:" + std::to_string(standby.port()) +
            "/netcheck?passfile=" + primary.passFile(),
        collector::SqlAccess::ReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    std::set<std::string> stored;
    for (const std::string& school : storedSchools(*db)) stored.insert(school);
    for (const std::string& school : acknowledged)
        EXPECT_EQ(stored.count(school), 1u) << school << " got a 200 and is not on the new primary";
    for (const std::string& base : bases) {
        Client c(base);
        EXPECT_EQ(c.request("/healthz").status, 200);
    }
}

}  // namespace
}  // namespace collector_test
