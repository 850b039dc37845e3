// /healthz as the database tells it: a server gone while no report arrives is seen within a few
// seconds and its return too; a check held up by a lock ends at its bound; many pollers at once
// cost about one check a second. A role that cannot write, a table it may not write and a
// schema newer than the collector are refused by the start and by check-config, and told by
// /healthz when they come about while it runs.
#include <atomic>
#include <csignal>
#include <thread>

#include "collector_run.h"
#include "pg_campus.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

// Polls /healthz (bounded) until its status is want; the last reply.
Reply healthUntil(Client& client, long want, std::chrono::seconds limit = 30s) {
    Reply r;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        r = client.request("/healthz");
        if (r.status == want) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return r;
}

class HealthTest : public CollectorTest {
  protected:
    void SetUp() override {
        if (!sharedPg().available()) GTEST_SKIP() << sharedPg().skipReason();
        dbPath = freshPgDatabase();
        ASSERT_FALSE(dbPath.empty());
    }
    std::vector<std::string> args() const {
        return {"--listen", "127.0.0.1:0", "--cert", certFile(),
                "--key",    keyFile(),     "--db",   dbPath};
    }
    std::string database() const {
        const std::string path = dbPath.substr(0, dbPath.find('?'));
        return path.substr(path.rfind('/') + 1);
    }
};

TEST_F(HealthTest, AServerThatGoesAwayWhileNoReportArrivesIsSeenAndSoIsItsReturn) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client client(base());
    ASSERT_EQ(client.request("/healthz").status, 200) << stderrText();
    allowPgConnections(dbPath, false);
    const Reply down = healthUntil(client, 503);
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "database server unavailable");
    allowPgConnections(dbPath, true);
    EXPECT_EQ(healthUntil(client, 200).status, 200);
    EXPECT_EQ(client.post("/api/client_submit", reportBody("after")).status, 200);
}

TEST_F(HealthTest, ACheckHeldUpByALockEndsAtItsBoundAndPollersShareOneCheckASecond) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client client(base());
    ASSERT_EQ(client.request("/healthz").status, 200) << stderrText();

    // Many pollers for three seconds: about one check a second (each a transaction the check
    // rolls back, which the server counts), however many ask.
    const auto rollbacks = [&] {
        bool ok = false;
        const std::string n = sharedPg().psql(
            "SELECT pg_stat_force_next_flush(); SELECT xact_rollback FROM pg_stat_database"
            " WHERE datname = '" +
                database() + "'",
            &ok, database());
        return std::atoll(lines(n).back().c_str());
    };
    const long long before = rollbacks();
    std::atomic<int> answered{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 8; ++t) {
        pollers.emplace_back([&] {
            Client c(base());
            const auto until = std::chrono::steady_clock::now() + 3s;
            while (std::chrono::steady_clock::now() < until) {
                if (c.request("/healthz").status == 200) ++answered;
            }
        });
    }
    for (std::thread& t : pollers) t.join();
    std::this_thread::sleep_for(1500ms);  // the server's counts are flushed about once a second
    const long long checks = rollbacks() - before;
    EXPECT_GT(answered, 100);
    EXPECT_GE(checks, 1);
    EXPECT_LE(checks, 8) << answered << " answers";

    // A lock held on the schema's version: the check waits its bound (2 s), not the lock's.
    std::string error;
    collector::PgConnection raw = collector::connectPostgres(dbPath, error);
    ASSERT_NE(raw, nullptr) << error;
    collector::PostgresConnection holder(std::move(raw));
    ASSERT_TRUE(
        collector::sqlScript(holder, "BEGIN; LOCK TABLE schema_version IN ACCESS EXCLUSIVE MODE"))
        << holder.error;
    std::this_thread::sleep_for(1100ms);  // past the kept answer
    const auto asked = std::chrono::steady_clock::now();
    const Reply held = client.request("/healthz");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(held.status, 503);
    EXPECT_EQ(held.body, "database check timed out");
    EXPECT_LT(took, 10s);
    ASSERT_TRUE(collector::sqlScript(holder, "ROLLBACK"));
    EXPECT_EQ(healthUntil(client, 200).status, 200);
}

TEST_F(HealthTest, ASchemaANewerCollectorUpgradedIsToldByHealth) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client client(base());
    ASSERT_EQ(client.request("/healthz").status, 200) << stderrText();
    bool ok = false;
    sharedPg().psql("UPDATE schema_version SET version = 99", &ok, database());
    ASSERT_TRUE(ok);
    const Reply newer = healthUntil(client, 503);
    EXPECT_EQ(newer.status, 503);
    EXPECT_NE(newer.body.find("schema version 99 is newer"), std::string::npos) << newer.body;
}

// Booted while PostgreSQL refuses connections: the start fails with a status systemd's
// Restart=on-failure starts it again for (the unit sets no start limit), and a later start
// comes up once the server takes connections.
TEST_F(HealthTest, AStartWhileTheServerRefusesConnectionsFailsSoThatTheUnitStartsItAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(stopCollector(process, SIGTERM, 30s).code, 0);
    allowPgConnections(dbPath, false);
    const Outcome refused = runCollector(args());
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("cannot connect"), std::string::npos) << refused.err;
    allowPgConnections(dbPath, true);
    CollectorProcess later;
    ASSERT_NO_FATAL_FAILURE(startInto(later));
    Client client(base());
    EXPECT_EQ(client.request("/healthz").status, 200);
}

// Each case: what is done to a database the collector made, and what the refusal says.
struct Refusal {
    const char* name;
    const char* sql;  // as the superuser, on the campus's database ("" for none)
    bool asStaff;     // connect as the staff's read-only role
    const char* says;
};

TEST(HealthRefusals, ARoleThatCannotWriteOrANewerSchemaIsRefusedByStartAndCheck) {
    netcheck::test::PgServer& pg = sharedPg();
    if (!pg.available()) GTEST_SKIP() << pg.skipReason();
    TempDir dir;
    Campus campus;
    std::string why;
    ASSERT_TRUE(makeCampus(pg, "refuse", dir.path, campus, why)) << why;
    const std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--cert",
                                           certFile(), "--key",       keyFile()};
    {
        // The collector's role makes the schema first.
        CollectorProcess first;
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--db", campus.uri(campus.writer)});
        ASSERT_TRUE(startCollector(first, args, dir.path));
        ASSERT_NE(waitUntilListening(first, 60s), 0) << readFile(first.stderrPath);
    }
    const Refusal cases[] = {
        {"the staff's role", "", true, "sessions are read-only"},
        {"no insert into reports", "REVOKE INSERT ON netcheck.reports FROM ", false,
         "may not write reports"},
        {"a newer schema", "UPDATE netcheck.schema_version SET version = 99", false,
         "schema version 99 is newer"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sql = c.sql;
        if (sql.ends_with("FROM ")) sql += campus.writer;
        bool ok = true;
        if (!sql.empty()) pg.psql(sql, &ok, campus.name);
        ASSERT_TRUE(ok);
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--db", campus.uri(c.asStaff ? campus.staff : campus.writer)});
        const Outcome started = runCollector(args);
        EXPECT_NE(started.code, 0);
        EXPECT_NE(started.err.find(c.says), std::string::npos) << started.err;
        EXPECT_EQ(started.err.find("listening on"), std::string::npos);
        args.push_back("--check-config");
        const Outcome checked = runCollector(args);
        EXPECT_EQ(checked.code, 1);
        EXPECT_NE(checked.err.find(c.says), std::string::npos) << checked.err;
        // Put back for the next case.
        if (!sql.empty()) {
            pg.psql(sql.starts_with("REVOKE")
                        ? "GRANT INSERT ON netcheck.reports TO " + campus.writer
                        : "UPDATE netcheck.schema_version SET version = " +
                              std::to_string(collector::kPostgresSchemaVersion),
                    &ok, campus.name);
            ASSERT_TRUE(ok);
        }
    }
    // As set up, both pass.
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--db", campus.uri(campus.writer), "--check-config"});
    const Outcome checked = runCollector(args);
    EXPECT_EQ(checked.code, 0) << checked.err;
}

}  // namespace
}  // namespace collector_test
