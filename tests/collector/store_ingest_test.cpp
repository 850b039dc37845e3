// The real collector storing in either store: reports posted over HTTPS by clients at once
// are all stored with their summaries, and kept across a restart; on PostgreSQL, what it
// refuses at start (a password in the URI, a schema newer than it knows, the staff pages
// without a session key file), its
// password file from PGPASSFILE, and the size cap.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "body_codec.h"
#include "child_process.h"
#include "collector_fixture.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

// Report n: schools, exits, name servers and results that vary with n.
std::string variedReport(int n) {
    static const char* const schools[] = {"第一中学", "第一中学 ", "ＸＹ大学", "师范学院"};
    const std::string school = schools[n % 4];
    const std::string exit = (n % 3 == 0 ? "198.51.100." : "203.0.113.") + std::to_string(n % 9);
    const char* c4 = n % 5 == 0 ? "解析失败: timeout" : n % 2 ? "218.0.0.189 (电信)" : "x";
    return R"j({"school":")j" + school + R"j(","local_ip":"10.1.2.3","public_ip":")j" + exit +
           R"j(","configured_dns":"10.0.)j" + std::to_string(n % 4) +
           R"j(.53, 10.0.0.54","interfaces_info":"en0|10.1.2.3|)j" + std::to_string(n) +
           R"j(","routes":"","outbound_if":"en0 (10.1.2.3)","c4_result":")j" + c4 + R"j("})j";
}

TEST_P(StoreTest, ReportsFromClientsAtOnceAreStoredWithTheirSummariesAndKept) {
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--timezone", "UTC"}));
    constexpr int kReports = 120, kClients = 6;
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            Client client(base());
            for (int n; (n = next++) < kReports;) {
                const Reply r = client.post("/api/client_submit", variedReport(n));
                if (r.status != 200) ++refused;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(refused, 0) << stderrText();
    // Stopped and started again: the schema is found as it was, and the rows stay.
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).exited) << stderrText();
    CollectorProcess again;
    ASSERT_NO_FATAL_FAILURE(startInto(again, "127.0.0.1:0", {"--timezone", "UTC"}));
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", variedReport(kReports)).status, 200)
        << readFile(again.stderrPath);
    ASSERT_TRUE(stopCollector(again, SIGTERM, 20s).exited);

    TestDb t;
    ASSERT_NO_FATAL_FAILURE(openStore(t));
    collector::SqlRows rows;
    ASSERT_TRUE(collector::sqlRun(*t.db, "SELECT peer, body FROM reports ORDER BY id", {}, &rows))
        << t.db->error;
    std::set<std::string> stored, sent;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        EXPECT_EQ(collector::sqlRowText(rows, i, 0), "127.0.0.1");
        std::string raw;
        EXPECT_TRUE(collector::unpackBody(collector::sqlRowText(rows, i, 1), raw, 1 << 20));
        stored.insert(raw);
    }
    for (int n = 0; n <= kReports; ++n) sent.insert(variedReport(n));
    EXPECT_EQ(stored, sent);
    expectSummariesMatchRecount(*t.db);
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

// The real collector on PostgreSQL alone.
class PostgresStartTest : public CollectorTest {
  protected:
    void SetUp() override { NC_SKIP_WITHOUT_ENGINE(Engine::Postgres); }
    // Runs the collector to its end; its standard error.
    std::string refusal(const std::vector<std::string>& args) {
        CollectorProcess p;
        std::vector<std::string> all = {"--listen", "127.0.0.1:0", "--cert",
                                        certFile(), "--key",       keyFile()};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(startCollector(p, all, dir.path));
        const ExitStatus status = waitForExit(p, 30s);
        EXPECT_TRUE(status.exited);
        EXPECT_NE(status.code, 0);
        return readFile(p.stderrPath);
    }
};

TEST_F(PostgresStartTest, RefusesWhatItCannotUseWithAClearReason) {
    const std::string uri = freshPgDatabase();
    ASSERT_FALSE(uri.empty());
    const std::string server = uri.substr(0, uri.find('/', std::string("postgresql://").size()));
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--db", "postgresql://netcheck:s3cret@127.0.0.1:1/x"}, "--db holds a password"},
        {{"--db", "postgres://127.0.0.1:1/x?password=s3cret"}, "--db holds a password"},
        {{"--db", "postgresql://127.0.0.1:1/x?nosuchsetting=1"}, "not a valid PostgreSQL"},
        // No folder to keep the staff session key beside.
        {{"--db", uri, "--admin-password-file", dir.file("none")}, "need --session-key-file"},
        {{"--db", server + "/nosuchdb?passfile=" + sharedPg().passFile()}, "cannot connect to"},
    };
    for (const auto& c : cases) {
        const std::string err = refusal(c.args);
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args[1] << ": " << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    }
}

TEST_F(PostgresStartTest, RefusesADatabaseOfANewerSchema) {
    dbPath = freshPgDatabase();
    ASSERT_FALSE(dbPath.empty());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).exited);
    TestDb t;
    std::string error;
    t.db = collector::openSqlConnection(dbPath, collector::SqlAccess::ReadWrite, error);
    ASSERT_NE(t.db, nullptr) << error;
    ASSERT_TRUE(collector::sqlScript(*t.db, "UPDATE schema_version SET version = 99"))
        << t.db->error;
    const std::string err = refusal({"--db", dbPath});
    EXPECT_NE(err.find("schema version 99 is newer than this collector's (" +
                       std::to_string(collector::kPostgresSchemaVersion) + ")"),
              std::string::npos)
        << err;
}

TEST_F(PostgresStartTest, TakesThePasswordFileFromPGPASSFILEAndChecksTheConnection) {
    const std::string withFile = freshPgDatabase();
    ASSERT_FALSE(withFile.empty());
    dbPath = withFile.substr(0, withFile.find('?'));
    // The children inherit it; put back whatever happens.
    struct Unset {
        ~Unset() { unsetenv("PGPASSFILE"); }
    } unset;
    setenv("PGPASSFILE", sharedPg().passFile().c_str(), 1);
    netcheck::test::RunResult check =
        netcheck::test::runCommand({COLLECTOR_BINARY, "--check-config", "--listen", "127.0.0.1:0",
                                    "--cert", certFile(), "--key", keyFile(), "--db", dbPath},
                                   30s);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("database " + dbPath + ": usable"), std::string::npos) << check.out;
    ASSERT_NO_FATAL_FAILURE(start());
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("via PGPASSFILE")).status, 200)
        << stderrText();
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).exited);
    unsetenv("PGPASSFILE");
    // Without the file, the server asks for a password that nothing gives.
    check =
        netcheck::test::runCommand({COLLECTOR_BINARY, "--check-config", "--listen", "127.0.0.1:0",
                                    "--cert", certFile(), "--key", keyFile(), "--db", dbPath},
                                   30s);
    EXPECT_NE(check.exitCode, 0);
    EXPECT_NE(check.err.find("cannot connect to " + dbPath), std::string::npos) << check.err;
}

TEST_F(PostgresStartTest, RefusesReportsWith507OncePastItsSizeCap) {
    dbPath = freshPgDatabase();
    ASSERT_FALSE(dbPath.empty());
    // An empty database takes several MB already: a cap of 1 MB is passed at start.
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--db-max-size", "1MB"}));
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("over the cap")).status, 507);
    EXPECT_NE(stderrText().find("reached its size cap"), std::string::npos) << stderrText();
}

// Two collectors on one database, as behind a load balancer: clients post to both at once,
// the same schools, exits and name servers through each, and the summaries both keep adding to
// equal a full recount of the reports.
TEST_F(PostgresStartTest, TwoCollectorsOnOneDatabaseLoseNoCountOfTheSummaries) {
    dbPath = freshPgDatabase();
    ASSERT_FALSE(dbPath.empty());
    CollectorProcess second;
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--submit-burst", "1000000000"}));
    const std::string first = base();
    ASSERT_NO_FATAL_FAILURE(startInto(second, "127.0.0.1:0", {"--submit-burst", "1000000000"}));
    const std::string other = base();
    constexpr int kReports = 400, kClients = 8;
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client client(c % 2 == 0 ? first : other);
            for (int n; (n = next++) < kReports;) {
                if (client.post("/api/client_submit", variedReport(n)).status != 200) ++refused;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(refused, 0) << stderrText() << readFile(second.stderrPath);
    ASSERT_TRUE(stopCollector(second, SIGTERM, 20s).exited);
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).exited);

    std::string error;
    collector::PgConnection conn = collector::connectPostgres(dbPath, error);
    ASSERT_NE(conn, nullptr) << error;
    collector::PostgresConnection db(std::move(conn));
    EXPECT_EQ(rowsOf(db, "SELECT count(*) FROM reports"), std::to_string(kReports) + "\n");
    expectSummariesMatchRecount(db);
}

}  // namespace
}  // namespace collector_test
