// The batch commit, one store on both engines, opened as the writer opens it: many batches'
// rows and summaries equal a recount; a report a staff rule refuses is refused alone where the
// transaction survives its failure (SQLite) and fails the whole batch where it does not
// (PostgreSQL); a refused report that cannot be taken back fails the batch rather than commit
// it half.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "report_store.h"
#include "store_batch.h"
#include "store_engine.h"
#include "store_fixture.h"
#include "temp_dir.h"

namespace collector_test {
namespace {

using collector::StoredReport;
using collector::StoreOutcome;

class ReportStoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    netcheck::test::TempDir dir{"netcheck-report-store"};
    TestDb t;  // the test's own connection, for its rules and its checks
    std::unique_ptr<collector::StoreEngine> engine;
    std::unique_ptr<collector::ReportStore> store;

    void SetUp() override {
        NC_SKIP_WITHOUT_ENGINE(GetParam());
        t.where = GetParam() == Engine::Sqlite ? dir.file("reports.db") : freshPgDatabase();
        ASSERT_FALSE(t.where.empty());
        std::string error;
        engine = collector::openStoreEngine(t.where, nullptr, nullptr, error);
        ASSERT_NE(engine, nullptr) << error;
        store = std::make_unique<collector::ReportStore>(engine->connection());
        t.db = collector::openSqlConnection(t.where, collector::SqlAccess::ReadWrite, error);
        ASSERT_NE(t.db, nullptr) << error;
    }
    void TearDown() override {
        store.reset();
        if (engine != nullptr) engine->stop();
    }
    long long count(const std::string& table) {
        return std::stoll(rowsOf(*t.db, "SELECT count(*) FROM " + table));
    }
};

// A staff rule on report_facts that refuses the carrier 'refused'; keep: another that refuses
// to delete any report.
std::string refuseRule(Engine engine, bool keep) {
    if (engine == Engine::Sqlite) {
        return std::string(
                   "CREATE TRIGGER refuse BEFORE INSERT ON report_facts"
                   " WHEN NEW.exit_carrier = 'refused' BEGIN"
                   " SELECT RAISE(ABORT, 'carrier refused'); END;") +
               (keep ? "CREATE TRIGGER keep BEFORE DELETE ON reports BEGIN"
                       " SELECT RAISE(ABORT, 'reports are kept'); END;"
                     : "");
    }
    return std::string(
               "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
               " IF NEW.exit_carrier = 'refused' THEN RAISE EXCEPTION 'carrier refused'; END IF;"
               " RETURN NEW; END $$;"
               "CREATE TRIGGER refuse BEFORE INSERT ON report_facts FOR EACH ROW EXECUTE "
               "FUNCTION refuse();") +
           (keep ? "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                   " RAISE EXCEPTION 'reports are kept'; END $$;"
                   "CREATE TRIGGER keep BEFORE DELETE ON reports FOR EACH ROW EXECUTE "
                   "FUNCTION keep();"
                 : "");
}

TEST_P(ReportStoreTest, RowsAndSummariesEqualARecountOverManyBatches) {
    int n = 0;
    for (int b = 0; b < 12; ++b) {
        std::vector<StoredReport> batch;
        // A new school now and then, among the known ones.
        for (int k = 0; k < 25; ++k, ++n)
            batch.push_back(
                makeReport(n, k == 0 && b % 3 == 0 ? "新学校 " + std::to_string(b) : ""));
        const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.outcomes.size(), batch.size());
        for (const StoreOutcome o : r.outcomes) EXPECT_EQ(o, StoreOutcome::Stored);
    }
    EXPECT_EQ(count("reports"), n);
    EXPECT_EQ(count("school_names"), static_cast<long long>(kSchools.size() + 4));
    expectSummariesMatchRecount(*t.db);
}

TEST_P(ReportStoreTest, ARefusedReportFailsAloneOnlyWhereTheTransactionGoesOn) {
    ASSERT_TRUE(collector::sqlScript(*t.db, refuseRule(GetParam(), false).c_str())) << t.db->error;
    std::vector<StoredReport> batch;
    for (int n = 0; n < 6; ++n) batch.push_back(makeReport(n, n == 1 ? "新学校" : ""));
    batch[2].exitCarrier = "refused";
    const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
    ASSERT_EQ(r.outcomes.size(), batch.size());
    if (GetParam() == Engine::Sqlite) {
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.refused.size(), 1u);
        EXPECT_NE(r.refused[0].find("carrier refused"), std::string::npos) << r.refused[0];
        for (std::size_t i = 0; i < batch.size(); ++i)
            EXPECT_EQ(r.outcomes[i], i == 2 ? StoreOutcome::Failed : StoreOutcome::Stored) << i;
        EXPECT_EQ(count("reports"), 5);
    } else {
        EXPECT_NE(r.error.find("carrier refused"), std::string::npos) << r.error;
        for (const StoreOutcome o : r.outcomes) EXPECT_EQ(o, StoreOutcome::Failed);
        for (const char* table : {"reports", "report_facts", "school_names", "day_counts"})
            EXPECT_EQ(count(table), 0) << table;
    }
    // The next batch finds its names whatever the last one kept of them.
    batch.erase(batch.begin() + 2);
    const collector::BatchResult next = collector::storeBatch(*store, pointers(batch));
    EXPECT_EQ(next.error, "");
    for (const StoreOutcome o : next.outcomes) EXPECT_EQ(o, StoreOutcome::Stored);
    expectSummariesMatchRecount(*t.db);
}

TEST_P(ReportStoreTest, ARefusedReportThatCannotBeTakenBackFailsTheWholeBatch) {
    ASSERT_TRUE(collector::sqlScript(*t.db, refuseRule(GetParam(), true).c_str())) << t.db->error;
    std::vector<StoredReport> batch;
    for (int n = 0; n < 4; ++n) batch.push_back(makeReport(n));
    batch[1].exitCarrier = "refused";
    const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
    EXPECT_FALSE(r.error.empty());
    ASSERT_EQ(r.outcomes.size(), batch.size());
    // None told Stored: those after the refused one were never inserted.
    for (const StoreOutcome o : r.outcomes) EXPECT_EQ(o, StoreOutcome::Failed);
    EXPECT_EQ(count("reports"), 0);
    EXPECT_EQ(count("report_facts"), 0);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ReportStoreTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

}  // namespace
}  // namespace collector_test
