// Retention on both stores: pruneReports in small batches leaves the summaries equal to a
// recount after every batch (days cut in part included, a day of one school and carrier taken
// over several batches, reports of kept days between old ones by
// id untouched); and the real collector with --report-retention-days deletes a backlog of old
// reports by itself while it goes on storing new ones.
#include <thread>

#include "report_store.h"
#include "report_writer.h"
#include "retention.h"
#include "store_batch.h"
#include "store_engine.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

class RetentionTest : public StoreTest {
  protected:
    // n reports of makeReport's days (2026-12-14 to 16, in turn by id), then kept ones from
    // today, through the batch commit.
    void fill(int n, int today) {
        std::string error;
        auto engine = collector::openStoreEngine(dbPath, nullptr, nullptr, error);
        ASSERT_NE(engine, nullptr) << error;
        collector::ReportStore store(engine->connection());
        std::vector<collector::StoredReport> reports;
        for (int i = 0; i < n; ++i) reports.push_back(makeReport(i));
        for (int i = 0; i < today; ++i) {
            collector::StoredReport r = makeReport(i, "today-" + std::to_string(i));
            r.receivedAt = collector::utcTimestamp();
            r.day = r.receivedAt.substr(0, 10);
            reports.push_back(std::move(r));
        }
        for (std::size_t from = 0; from < reports.size(); from += 200) {
            std::vector<const collector::StoredReport*> batch;
            for (std::size_t i = from; i < std::min(reports.size(), from + 200); ++i)
                batch.push_back(&reports[i]);
            const collector::BatchResult result = collector::storeBatch(store, batch);
            ASSERT_EQ(result.error, "");
        }
        engine->stop();
    }
};

TEST_P(RetentionTest, EachBatchLeavesTheSummariesEqualToARecount) {
    ASSERT_NO_FATAL_FAILURE(fill(600, 0));
    std::string error;
    collector::SqlConnectionPtr db =
        collector::openSqlConnection(dbPath, collector::SqlAccess::ReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    // Days 14 and 15 go, 16 stays; its reports lie between theirs by id. Batches of 7 first,
    // fewer than a day of one school and carrier holds (its row then counts the rest), then of
    // 70, more than one.
    std::size_t total = 0, deleted = 0;
    for (int round = 0; round < 100; ++round) {
        const std::size_t limit = total < 100 ? 7 : 70;
        ASSERT_TRUE(collector::sqlTransaction(*db, [&] {
            return collector::pruneReports(*db, "2026-12-16", limit, deleted);
        })) << db->error;
        EXPECT_LE(deleted, limit);
        total += deleted;
        SCOPED_TRACE("after " + std::to_string(total));
        expectSummariesMatchRecount(*db);
        if (deleted == 0) break;
    }
    EXPECT_EQ(total, 400u);
    EXPECT_EQ(rowsOf(*db,
                     "SELECT count(*) FROM reports WHERE substr(received_at, 1, 10) <> "
                     "'2026-12-16'"),
              "0\n");
    EXPECT_EQ(rowsOf(*db, "SELECT count(*) FROM reports"), "200\n");
    EXPECT_EQ(rowsOf(*db, "SELECT DISTINCT day FROM day_counts"), "2026-12-16\n");
}

TEST_P(RetentionTest, TheCollectorDeletesABacklogOfOldReportsWhileItStoresNewOnes) {
    ASSERT_NO_FATAL_FAILURE(fill(9000, 30));
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--report-retention-days", "7"}));
    Client client(base());
    TestDb t;
    openStore(t);
    // New reports all along, until the old ones are gone (bounded).
    int posted = 0;
    std::string old;
    for (; posted < 600; ++posted) {
        ASSERT_EQ(
            client.post("/api/client_submit", reportBody("new-" + std::to_string(posted))).status,
            200);
        old = rowsOf(*t.db, "SELECT count(*) FROM reports WHERE received_at < '2026-12-17'");
        if (old == "0\n") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(old, "0\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"),
              std::to_string(30 + posted + 1) + "\n");
    const std::string log = stderrText();
    EXPECT_NE(log.find("reports of days before"), std::string::npos) << log;
    expectSummariesMatchRecount(*t.db);
}

INSTANTIATE_TEST_SUITE_P(BothStores, RetentionTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

}  // namespace
}  // namespace collector_test
