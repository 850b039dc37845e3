// The PostgreSQL store against a real server: the schema made and kept (fresh, run again,
// upgraded from the first version, collectors starting together, a newer version refused) and the
// batch commit (rows and summaries equal to a recount over many batches, two writers in parallel
// losing no count, a fold cut off midway leaving its deltas for the next, a failed batch leaving
// nothing and no stale ids behind).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "pg_schema.h"
#include "report_store.h"
#include "retention.h"
#include "summary_deltas.h"
#include "store_batch.h"
#include "store_engine.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using collector::PostgresConnection;
using collector::StoredReport;
using collector::StoreOutcome;

const std::string kVersionRow = std::to_string(collector::kPostgresSchemaVersion) + "\n";

class PgStoreTest : public ::testing::Test {
  protected:
    TestDb t;
    void SetUp() override {
        NC_SKIP_WITHOUT_ENGINE(Engine::Postgres);
        ASSERT_TRUE(t.open(Engine::Postgres, ""));
    }
    // A writer's own connection to the test's database, migrated, and the store on it.
    struct Writer {
        std::unique_ptr<collector::StoreEngine> engine;
        std::unique_ptr<collector::ReportStore> store;
    };
    void openStore(Writer& w) {
        std::string error;
        w.engine = collector::openStoreEngine(t.where, nullptr, nullptr, error);
        ASSERT_NE(w.engine, nullptr) << error;
        w.store = std::make_unique<collector::ReportStore>(w.engine->connection());
    }
    void expectStored(const collector::BatchResult& result, std::size_t count) {
        EXPECT_EQ(result.error, "");
        ASSERT_EQ(result.outcomes.size(), count);
        for (const StoreOutcome o : result.outcomes) EXPECT_EQ(o, StoreOutcome::Stored);
    }
};

TEST_F(PgStoreTest, AFreshDatabaseGetsTheSchemaAndARerunKeepsItsRows) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    EXPECT_EQ(rowsOf(*t.db, "SELECT version FROM schema_version"), kVersionRow);
    EXPECT_EQ(rowsOf(*t.db, "SELECT key FROM store_state ORDER BY key"),
              "aliases\nprefix_table\ntime_zone\n");
    std::vector<StoredReport> batch;
    for (int n = 0; n < 10; ++n) batch.push_back(makeReport(n));
    expectStored(collector::storeBatch(*store.store, pointers(batch)), batch.size());
    std::string error;
    ASSERT_TRUE(collector::migratePostgres(*t.db, nullptr, nullptr, error)) << error;
    EXPECT_EQ(rowsOf(*t.db, "SELECT version FROM schema_version"), kVersionRow);
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "10\n");
    expectSummariesMatchRecount(*t.db);
}

TEST_F(PgStoreTest, ADatabaseOfTheFirstVersionIsUpgradedInPlace) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    std::vector<StoredReport> batch;
    for (int n = 0; n < 5; ++n) batch.push_back(makeReport(n));
    expectStored(collector::storeBatch(*store.store, pointers(batch)), batch.size());
    // As the first version left it: no staff tables, no causes, no rows per group.
    ASSERT_TRUE(collector::sqlScript(*t.db,
                                     "DROP TABLE staff_sessions, login_failures, school_totals,"
                                     " day_totals, school_count, summary_deltas;"
                                     " ALTER TABLE report_facts DROP COLUMN cause;"
                                     " UPDATE schema_version SET version = 1"))
        << t.db->error;
    std::string error;
    ASSERT_TRUE(collector::migratePostgres(*t.db, nullptr, nullptr, error)) << error;
    EXPECT_EQ(rowsOf(*t.db, "SELECT version FROM schema_version"), kVersionRow);
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM staff_sessions"), "0\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM login_failures"), "0\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "5\n");
    expectSummariesMatchRecount(*t.db);
}

// Reports stored before causes were kept: the upgrade reads each one's cause from its body, and
// moves a report whose probe went through the system resolver off its first configured server,
// in the facts and in the summaries.
TEST_F(PgStoreTest, AnUpgradeGivesStoredReportsTheirCausesFromTheirBodies) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    const auto report = [](int n, const std::string& outbound, const std::string& c4) {
        const std::string body =
            R"({"school":"实验小学","local_ip":"10.1.2.3","public_ip":"203.0.113.7",)"
            R"("configured_dns":"10.40.0.1, 10.40.0.2","interfaces_info":)"
            R"("en0|10.1.2.3|10.40.0.1,10.40.0.2","routes":"","outbound_if":")" +
            outbound + R"(","c4_result":")" + c4 + R"("})";
        collector::CheckedReport fields;
        std::string why;
        EXPECT_TRUE(collector::checkReport(body, fields, why)) << why;
        StoredReport r = collector::prepareReport(
            "2026-12-1" + std::to_string(n) + "T12:00:00.000Z", "203.0.113.7", body, fields,
            nullptr, nullptr);
        // As the collector before this one stored it: no cause, the first server named.
        r.cause = collector::FailureCause::None;
        r.firstDNS = "10.40.0.1";
        return r;
    };
    const std::string timeout = "解析失败: lookup t.example on 10.40.0.1:53: i/o timeout";
    std::vector<StoredReport> batch = {
        report(1, "en0 (10.1.2.3)", timeout), report(2, "en0 (10.1.2.3)", timeout),
        report(3, "未知 (10.9.9.9)", "解析失败: lookup t.example: no such host"),
        report(4, "en0 (10.1.2.3)", "218.0.0.189 (电信)")};
    expectStored(collector::storeBatch(*store.store, pointers(batch)), batch.size());
    ASSERT_TRUE(collector::sqlScript(*t.db,
                                     "ALTER TABLE report_facts DROP COLUMN cause;"
                                     " DROP TABLE school_totals, day_totals, school_count,"
                                     " summary_deltas;"
                                     " UPDATE schema_version SET version = 2"))
        << t.db->error;
    std::string error;
    ASSERT_TRUE(collector::migratePostgres(*t.db, nullptr, nullptr, error)) << error;
    EXPECT_EQ(rowsOf(*t.db, "SELECT version FROM schema_version"), kVersionRow);
    EXPECT_EQ(rowsOf(*t.db,
                     "SELECT f.id, f.cause, v.address FROM report_facts f JOIN resolvers v"
                     " ON v.id = f.resolver_id ORDER BY f.id"),
              "1|1|10.40.0.1\n2|1|10.40.0.1\n3|2|\n4|0|10.40.0.1\n");
    expectSummariesMatchRecount(*t.db);
}

TEST_F(PgStoreTest, CollectorsStartingTogetherEachFindTheSchemaWhole) {
    // Several rounds, each on a database of its own, so that the starts overlap often.
    for (int round = 0; round < 4; ++round) {
        const std::string uri = round == 0 ? t.where : freshPgDatabase();
        ASSERT_FALSE(uri.empty());
        std::vector<std::unique_ptr<PostgresConnection>> conns;
        for (int i = 0; i < 3; ++i) {
            std::string error;
            collector::PgConnection conn = collector::connectPostgres(uri, error);
            ASSERT_NE(conn, nullptr) << error;
            conns.push_back(std::make_unique<PostgresConnection>(std::move(conn)));
        }
        std::atomic<bool> go{false};
        std::vector<std::string> errors(conns.size());
        std::vector<int> ok(conns.size(), 0);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                ok[i] = collector::migratePostgres(*conns[i], nullptr, nullptr, errors[i]);
            });
        }
        go = true;
        for (std::thread& th : threads) th.join();
        for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(ok[i]) << errors[i];
        EXPECT_EQ(rowsOf(*conns[0], "SELECT version FROM schema_version"), kVersionRow);
    }
}

TEST_F(PgStoreTest, ADatabaseOfANewerSchemaIsRefused) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    const std::string newer = std::to_string(collector::kPostgresSchemaVersion + 1);
    ASSERT_EQ(rowsOf(*t.db, "UPDATE schema_version SET version = " + newer), "");
    std::string error;
    EXPECT_FALSE(collector::migratePostgres(*t.db, nullptr, nullptr, error));
    EXPECT_NE(error.find("schema version " + newer + " is newer than this collector's (" +
                         std::to_string(collector::kPostgresSchemaVersion) + ")"),
              std::string::npos)
        << error;
    EXPECT_EQ(rowsOf(*t.db, "SELECT version FROM schema_version"), newer + "\n");
}

TEST_F(PgStoreTest, RowsAndSummariesEqualARecountOverManyBatches) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    int n = 0;
    // Batches of one, a few and many; later ones meet names and days the first ones added.
    for (const int size : {1, 3, 17, 60, 2, 120}) {
        std::vector<StoredReport> batch;
        for (int i = 0; i < size; ++i) batch.push_back(makeReport(n++));
        expectStored(collector::storeBatch(*store.store, pointers(batch)), batch.size());
    }
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), std::to_string(n) + "\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM school_names"),
              std::to_string(kSchools.size()) + "\n");
    // The stored body is the packed one, byte for byte.
    collector::SqlRows rows;
    ASSERT_TRUE(
        collector::sqlRun(*t.db, "SELECT body FROM reports ORDER BY id LIMIT 1", {}, &rows));
    EXPECT_EQ(collector::sqlRowText(rows, 0, 0), makeReport(0).body);
    expectSummariesMatchRecount(*t.db);
}

TEST_F(PgStoreTest, TwoWritersInParallelLoseNoCount) {
    Writer a, b;
    ASSERT_NO_FATAL_FAILURE(openStore(a));
    ASSERT_NO_FATAL_FAILURE(openStore(b));
    constexpr int kBatches = 30, kPerBatch = 20;
    std::atomic<int> failed{0};
    // Both writers meet the same new school name in the same batch, begun together, and add
    // to the same summary rows.
    std::barrier together(2);
    const auto write = [&](Writer& store, int offset) {
        for (int i = 0; i < kBatches; ++i) {
            together.arrive_and_wait();
            std::vector<StoredReport> batch;
            for (int k = 0; k < kPerBatch; ++k) {
                const int n = offset + i * kPerBatch + k;
                // Each batch's first report: a new school, or a new spelling of a known one
                // (its group known already: nothing else in the batch holds the other back).
                std::string school;
                if (k == 0 && i % 2 == 0) school = "新学校 " + std::to_string(i);
                if (k == 0 && i % 2 == 1)
                    school = "第一中学" + std::string(static_cast<std::size_t>(1 + i), ' ');
                batch.push_back(makeReport(n, school));
            }
            const collector::BatchResult r = collector::storeBatch(*store.store, pointers(batch));
            for (const StoreOutcome o : r.outcomes) failed += o != StoreOutcome::Stored;
            if (!r.error.empty()) ADD_FAILURE() << r.error;
        }
    };
    std::thread ta(write, std::ref(a), 0), tb(write, std::ref(b), 100000);
    ta.join();
    tb.join();
    EXPECT_EQ(failed, 0);
    // Each batch's fold takes what the other's left unless that one is folding; the last
    // batch's may be left for the next tick.
    ASSERT_TRUE(collector::foldSummaries(*a.store)) << a.store->db.error;
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM summary_deltas"), "0\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"),
              std::to_string(2 * kBatches * kPerBatch) + "\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT sum(ok + mismatch + failed + unknown) FROM day_counts"),
              std::to_string(2 * kBatches * kPerBatch) + "\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM school_names"),
              std::to_string(kSchools.size() + kBatches) + "\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM school_groups"),
              std::to_string(4 + kBatches / 2) + "\n");
    expectSummariesMatchRecount(*t.db);
}

// A collector killed in the middle of a fold: its server ends the session, and the deltas it
// had taken out come back with the rollback, for the next fold to count once.
TEST_F(PgStoreTest, AFoldCutOffMidwayLeavesItsDeltasForTheNext) {
    Writer a, b, blocker;
    ASSERT_NO_FATAL_FAILURE(openStore(a));
    ASSERT_NO_FATAL_FAILURE(openStore(b));
    ASSERT_NO_FATAL_FAILURE(openStore(blocker));
    std::vector<StoredReport> first, second;
    for (int n = 0; n < 12; ++n) first.push_back(makeReport(n));
    for (int n = 12; n < 30; ++n) second.push_back(makeReport(n, n % 3 ? "" : "新学校"));
    expectStored(collector::storeBatch(*a.store, pointers(first)), first.size());
    // The day rows held, so that a's next fold stops at its first update, its deltas taken out.
    collector::SqlConnection& hold = blocker.engine->connection();
    ASSERT_TRUE(collector::sqlScript(hold, "BEGIN; SELECT * FROM day_counts FOR UPDATE"))
        << hold.error;
    const int pid =
        PQbackendPID(static_cast<PostgresConnection&>(a.engine->connection()).handle());
    collector::BatchResult cut;
    std::thread writer([&] { cut = collector::storeBatch(*a.store, pointers(second)); });
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
        " AND wait_event_type = 'Lock'";
    bool blocked = false;
    for (int i = 0; i < 200 && !blocked; ++i) {
        blocked = rowsOf(*t.db, waiting) == "1\n";
        if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ok = false;
    const std::string out =
        sharedPg().psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")", &ok);
    hold.script("ROLLBACK");
    writer.join();
    ASSERT_TRUE(blocked) << "the fold never waited on the held rows";
    ASSERT_TRUE(ok) << out;
    // The batch was committed before the fold: its reports are stored all the same.
    expectStored(cut, second.size());
    EXPECT_NE(cut.foldError, "");
    EXPECT_NE(rowsOf(*t.db, "SELECT count(*) FROM summary_deltas"), "0\n");
    ASSERT_TRUE(collector::foldSummaries(*b.store)) << b.store->db.error;
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM summary_deltas"), "0\n");
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "30\n");
    expectSummariesMatchRecount(*t.db);
}

// Retention takes reports off the summary rows, which must hold them: while deltas of the days
// it would prune wait to be folded, it waits too.
TEST_F(PgStoreTest, RetentionWaitsForTheDeltasOfTheDaysItPrunes) {
    Writer a, folder;
    ASSERT_NO_FATAL_FAILURE(openStore(a));
    ASSERT_NO_FATAL_FAILURE(openStore(folder));
    // Another folder at work: a's batches leave their deltas.
    collector::SqlConnection& hold = folder.engine->connection();
    ASSERT_TRUE(collector::sqlRun(hold, "SELECT pg_advisory_lock(?1)",
                                  {collector::sqlInt(collector::kFoldLock)}))
        << hold.error;
    std::vector<StoredReport> batch;
    for (int n = 0; n < 30; ++n) batch.push_back(makeReport(n));
    expectStored(collector::storeBatch(*a.store, pointers(batch)), batch.size());
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM day_counts"), "0\n");
    std::size_t deleted = 1;
    ASSERT_TRUE(collector::sqlTransaction(*t.db, [&] {
        return collector::pruneReports(*t.db, "2026-12-16", 1000, deleted);
    })) << t.db->error;
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "30\n");
    ASSERT_TRUE(collector::sqlRun(hold, "SELECT pg_advisory_unlock(?1)",
                                  {collector::sqlInt(collector::kFoldLock)}))
        << hold.error;
    ASSERT_TRUE(collector::foldSummaries(*a.store)) << a.store->db.error;
    ASSERT_TRUE(collector::sqlTransaction(*t.db, [&] {
        return collector::pruneReports(*t.db, "2026-12-16", 1000, deleted);
    })) << t.db->error;
    EXPECT_EQ(deleted, 20u);
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "10\n");
    expectSummariesMatchRecount(*t.db);
}

TEST_F(PgStoreTest, AFailedBatchLeavesNothingAndTheNextAddsItsNamesAgain) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    // A rule of the staff's that refuses one carrier.
    ASSERT_TRUE(collector::sqlScript(
        *t.db,
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.exit_carrier = 'refused' THEN RAISE EXCEPTION 'carrier refused'; END IF;"
        " RETURN NEW; END $$;"
        "CREATE TRIGGER refuse BEFORE INSERT ON report_facts FOR EACH ROW EXECUTE FUNCTION "
        "refuse();"))
        << t.db->error;
    std::vector<StoredReport> batch;
    for (int n = 0; n < 8; ++n) batch.push_back(makeReport(n, n < 4 ? "新学校" : ""));
    batch.push_back(makeReport(8));
    batch.back().exitCarrier = "refused";
    const collector::BatchResult failed = collector::storeBatch(*store.store, pointers(batch));
    EXPECT_NE(failed.error.find("carrier refused"), std::string::npos) << failed.error;
    ASSERT_EQ(failed.outcomes.size(), batch.size());
    for (const StoreOutcome o : failed.outcomes) EXPECT_EQ(o, StoreOutcome::Failed);
    for (const char* table : {"reports", "report_facts", "school_names", "resolvers", "exits",
                              "day_counts", "resolver_totals"})
        EXPECT_EQ(rowsOf(*t.db, std::string("SELECT count(*) FROM ") + table), "0\n") << table;
    // The same names again: their ids from the rolled-back batch must not be used.
    batch.pop_back();
    expectStored(collector::storeBatch(*store.store, pointers(batch)), batch.size());
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "8\n");
    expectSummariesMatchRecount(*t.db);
}

TEST_F(PgStoreTest, AConnectionTheServerClosedIsOpenedAgainForTheNextBatch) {
    Writer store;
    ASSERT_NO_FATAL_FAILURE(openStore(store));
    const std::vector<StoredReport> first = {makeReport(0), makeReport(1)};
    expectStored(collector::storeBatch(*store.store, pointers(first)), first.size());
    bool ok = false;
    const std::string out = sharedPg().psql(
        "SELECT pg_terminate_backend(" +
            std::to_string(PQbackendPID(
                static_cast<PostgresConnection&>(store.engine->connection()).handle())) +
            ")",
        &ok);
    ASSERT_TRUE(ok) << out;
    // The batch that finds the connection closed is told the database is unavailable (its
    // clients send again); the next one has a new session (its statements prepared anew, its
    // ids looked up again).
    const std::vector<StoredReport> lost = {makeReport(2)};
    const collector::BatchResult failed = collector::storeBatch(*store.store, pointers(lost));
    ASSERT_EQ(failed.outcomes.size(), 1u);
    EXPECT_EQ(failed.outcomes[0], StoreOutcome::Unavailable);
    EXPECT_TRUE(failed.unreachable);
    const std::vector<StoredReport> next = {makeReport(3), makeReport(4, "新学校")};
    expectStored(collector::storeBatch(*store.store, pointers(next)), next.size());
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM reports"), "4\n");
    expectSummariesMatchRecount(*t.db);
}

}  // namespace
}  // namespace collector_test
