// DEPLOYMENT.md's backups as an operator runs them, while the collector stores reports: on
// PostgreSQL pg_dump as the staff's read-only role into a file only its owner may read, restored
// into a new database made by the shipped set-up; on SQLite VACUUM INTO from the sqlite3 shell.
// A collector then starts on each copy, every row is there, its summaries equal a recount, and
// it stores the next report.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.h"
#include "pg_campus.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using netcheck::test::ChildOptions;
using netcheck::test::runCommand;

// Runs argv under umask 077, as the document's steps do; its output and whether it exited 0.
bool runPrivately(std::vector<std::string> argv, const std::vector<std::string>& environment,
                  std::string& output) {
    argv.insert(argv.begin(), {"sh", "-c", "umask 077 && exec \"$0\" \"$@\""});
    ChildOptions options;
    options.environment = environment;
    const netcheck::test::RunResult r = runCommand(argv, std::chrono::seconds(120), options);
    output = r.out + r.err;
    return r.finished && r.exitCode == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Clients that post reports until stopped, each report once; the schools that got a 200.
struct Posting {
    std::string base;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::thread> threads;

    void start(int clients) {
        for (int t = 0; t < clients; ++t) {
            threads.emplace_back([this, t] {
                Client client(base);
                for (int n = 0; n < 100000 && !stop; ++n) {
                    const std::string school =
                        "backup-" + std::to_string(t) + "-" + std::to_string(n);
                    if (client.post("/api/client_submit", reportBody(school)).status != 200)
                        continue;
                    std::lock_guard<std::mutex> lock(mutex);
                    acknowledged.insert(school);
                }
            });
        }
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return acknowledged.size();
    }
    std::set<std::string> soFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return acknowledged;
    }
    // Bounded: a collector that stores nothing fails the test rather than hangs it.
    bool waitFor(std::size_t reports) {
        for (int i = 0; i < 3000 && count() < reports; ++i) std::this_thread::sleep_for(20ms);
        return count() >= reports;
    }
    void finish() {
        stop = true;
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    ~Posting() { finish(); }
};

void expectAllThere(const std::set<std::string>& before, const std::vector<std::string>& stored) {
    const std::set<std::string> copied(stored.begin(), stored.end());
    EXPECT_EQ(copied.size(), stored.size()) << "a report is in the copy twice";
    for (const std::string& school : before)
        EXPECT_EQ(copied.count(school), 1u) << school << " was stored before the backup";
}

// Every table of the collector's schema: its rows' count and a digest of their text, sorted.
std::string tablesDigest(netcheck::test::PgServer& pg, const std::string& db) {
    bool ok = false;
    const std::string tables = pg.psql(
        "SELECT tablename FROM pg_tables WHERE schemaname = 'netcheck' ORDER BY 1", &ok, db);
    EXPECT_TRUE(ok) << tables;
    std::string out;
    for (const std::string& table : lines(tables)) {
        out += table + ": " +
               pg.psql(
                   "SELECT count(*), md5(coalesce(string_agg(t::text, '|' ORDER BY t::text),"
                   " '')) FROM netcheck." +
                       table + " t",
                   &ok, db);
    }
    return out;
}

collector::SqlConnectionPtr openOrFail(const std::string& where, collector::SqlAccess access) {
    std::string error;
    collector::SqlConnectionPtr db = collector::openSqlConnection(where, access, error);
    EXPECT_NE(db, nullptr) << error;
    return db;
}

class PgBackupTest : public CollectorTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (!sharedPg().available()) GTEST_SKIP() << sharedPg().skipReason();
    }
};

// As a superuser, and as a managed service's administrator (no superuser).
TEST_P(PgBackupTest, APgDumpAsTheReaderRestoresIntoANewDatabaseWithEveryRow) {
    netcheck::test::PgServer& pg = sharedPg();
    Campus campus;
    std::string why;
    ASSERT_TRUE(makeCampus(pg, GetParam() ? "managed" : "dump", dir.path, campus, why, GetParam()))
        << why;
    dbPath = campus.uri(campus.writer);
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--submit-burst", "1000000000"}));
    Posting posting;
    posting.base = base();
    posting.start(3);
    ASSERT_TRUE(posting.waitFor(200)) << stderrText();

    // The nightly dump, taken while reports arrive.
    const std::set<std::string> before = posting.soFar();
    const std::string dump = dir.path + "/netcheck.dump";
    std::string output;
    const bool dumped =
        runPrivately({pg.binary("pg_dump"), "-Fc", "-n", "netcheck", "-h", "127.0.0.1", "-p",
                      std::to_string(pg.port()), "-U", campus.staff, "-d", campus.name, "-f", dump},
                     {"PGPASSFILE=" + campus.passFile}, output);
    posting.finish();
    ASSERT_TRUE(dumped) << output;
    EXPECT_EQ(modeOf(dump), 0600u) << "the dump holds the reports' bodies";

    // Restored into a new database made by the set-up, by the role that ran it.
    const std::string restored = campus.name + "_restored";
    bool ok = false;
    output = runSetUp(campus, restored, ok);
    ASSERT_TRUE(ok) << output;
    ASSERT_TRUE(
        runPrivately({pg.binary("pg_restore"), "--clean", "--if-exists", "--single-transaction",
                      "--exit-on-error", "-h", "127.0.0.1", "-p", std::to_string(pg.port()), "-U",
                      campus.administrator(), "-d", restored, dump},
                     {"PGPASSFILE=" + campus.passFile}, output))
        << output;
    // Once again over the restored database, as an operator may: it keeps what is there.
    output = runSetUp(campus, restored, ok);
    ASSERT_TRUE(ok) << output;

    CollectorProcess second;
    dbPath = campus.uri(campus.writer, restored);
    ASSERT_NO_FATAL_FAILURE(startInto(second));
    {
        const auto original =
            openOrFail(campus.uri(campus.writer), collector::SqlAccess::ReadWrite);
        const auto copy = openOrFail(dbPath, collector::SqlAccess::ReadWrite);
        ASSERT_TRUE(original != nullptr && copy != nullptr);
        // The dump's snapshot is no later than the last report: the copy holds a prefix.
        const std::vector<std::string> all = storedSchools(*original);
        const std::vector<std::string> copied = storedSchools(*copy);
        expectAllThere(before, copied);
        ASSERT_LE(copied.size(), all.size());
        EXPECT_TRUE(std::equal(copied.begin(), copied.end(), all.begin()));
        expectSummariesMatchRecount(*copy);
    }
    // The staff's role reads the restored tables, and the identity goes on past the copy's ids.
    const std::string read = pg.psql(
        "SET ROLE " + campus.staff + "; SELECT count(*) > 0 FROM netcheck.reports", &ok, restored);
    EXPECT_EQ(read, "t\n");
    const std::string beforePost = tablesDigest(pg, restored);
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("after-restore")).status, 200)
        << readFile(second.stderrPath);
    EXPECT_NE(tablesDigest(pg, restored), beforePost);
}

std::string setUpRole(const ::testing::TestParamInfo<bool>& param) {
    return param.param ? "ManagedAdmin" : "Superuser";
}
INSTANTIATE_TEST_SUITE_P(SetUpAs, PgBackupTest, ::testing::Values(false, true), setUpRole);

TEST_F(CollectorTest, AVacuumIntoWhileTheCollectorWritesGivesAFileAnotherCollectorStartsOn) {
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", {"--submit-burst", "1000000000"}));
    Posting posting;
    posting.base = base();
    posting.start(3);
    ASSERT_TRUE(posting.waitFor(200)) << stderrText();

    const std::set<std::string> before = posting.soFar();
    const std::string copy = dir.path + "/backup.db";
    std::string output;
    const bool copied = runPrivately({"sqlite3", dbPath, "VACUUM INTO '" + copy + "'"}, {}, output);
    posting.finish();
    ASSERT_TRUE(copied) << output;
    EXPECT_EQ(modeOf(copy), 0600u);

    // Restored: the copy in place of the database, on a collector of its own.
    TempDir other;
    const std::string restoredPath = other.path + "/reports.db";
    ASSERT_TRUE(runPrivately({"cp", copy, restoredPath}, {}, output)) << output;
    CollectorProcess second;
    dbPath = restoredPath;
    ASSERT_NO_FATAL_FAILURE(startInto(second));
    {
        const auto t = openOrFail(restoredPath, collector::SqlAccess::ReadOnly);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(rowsOf(*t, "PRAGMA integrity_check"), "ok\n");
        expectAllThere(before, storedSchools(*t));
        expectSummariesMatchRecount(*t);
    }
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("after-restore")).status, 200)
        << readFile(second.stderrPath);
}

}  // namespace
}  // namespace collector_test
