// Two collectors through Debian's PgBouncer in transaction mode (two server sessions for every
// client, so statements of both collectors' writers, readers, staff state and health checks
// meet on the same sessions): with --db-pooler transaction every report posted to either is
// stored once with its summaries, the scripts' API reads pages meanwhile, and no setting of
// the collectors is left on a server session for the next client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.h"
#include "collector_run.h"
#include "staff_client.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using netcheck::test::ChildOptions;
using netcheck::test::ChildProcess;

constexpr const char* kPgBouncer = "/usr/sbin/pgbouncer";

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the port is used, so another process can take it in between;
// PgBouncer::start therefore asks for a new port on each attempt. Returns 0 if the bind or the
// lookup fails.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// True when anything at all listens on that loopback port, not PgBouncer in particular, so start()
// also checks that its own child is still running.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// PgBouncer in front of one database of the shared cluster, as the cluster's account (it
// refuses to run as root), on a free loopback port; stopped by its PID with the test.
struct PgBouncer {
    TempDir dir{"netcheck-pgbouncer"};
    // The port of the latest attempt; uri() and the fixture's setting() may use it only once
    // start() has returned true.
    int port = 0;
    std::unique_ptr<ChildProcess> process;

    // Makes up to three attempts, each with a new port and rewritten files. On false, why holds
    // the last reason; after a success it may still hold that of an earlier attempt.
    bool start(const netcheck::test::PgServer& pg, const std::string& database, std::string& why) {
        std::string line;
        // The password is what follows the last colon of the first word: "*:*:*:netcheck:abc"
        // gives "abc". One holding a colon or a space would be cut short.
        std::ifstream(pg.passFile()) >> line;  // "*:*:*:netcheck:PASSWORD"
        const std::string password = line.substr(line.rfind(':') + 1);
        // Null where there is no such account; the pooler is then started directly, as it is when
        // the test does not run as root.
        const passwd* owner = ::getpwnam("postgres");
        for (int attempt = 0; attempt < 3 && process == nullptr; ++attempt) {
            port = freePort();
            // The password is written in plain form because PgBouncer needs it on both sides: to
            // check its clients, and to log in to the server with SCRAM itself.
            writeFile(dir.path + "/userlist.txt", "\"netcheck\" \"" + password + "\"\n", 0600);
            // A pool belongs to one pair of user and database. The test uses a single pair, so
            // default_pool_size = 2 bounds the server sessions for both collectors and psql
            // together.
            writeFile(dir.path + "/pgbouncer.ini",
                      "[databases]\n" + database + " = host=127.0.0.1 port=" +
                          std::to_string(pg.port()) + " dbname=" + database +
                          "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " +
                          std::to_string(port) +
                          "\nunix_socket_dir =\nauth_type = scram-sha-256\n"
                          "auth_file = " +
                          dir.path +
                          "/userlist.txt\npool_mode = transaction\n"
                          "default_pool_size = 2\nmax_client_conn = 200\n"
                          "logfile = " +
                          dir.path + "/pgbouncer.log\n",
                      0600);
            std::vector<std::string> argv = {kPgBouncer};
            // The folder is handed over along with the files, since PgBouncer creates its log in
            // it under the other account.
            if (::geteuid() == 0 && owner != nullptr) {
                if (::chown(dir.path.c_str(), owner->pw_uid, owner->pw_gid) != 0 ||
                    ::chown((dir.path + "/userlist.txt").c_str(), owner->pw_uid, owner->pw_gid) !=
                        0 ||
                    ::chown((dir.path + "/pgbouncer.ini").c_str(), owner->pw_uid, owner->pw_gid) !=
                        0) {
                    why = "cannot hand the folder to postgres";
                    return false;
                }
                // The "--" ends runuser's own options; the path of the ini file is appended below
                // for both forms of the command.
                argv = {"runuser", "-u", "postgres", "--", kPgBouncer};
            }
            argv.push_back(dir.path + "/pgbouncer.ini");
            process = std::make_unique<ChildProcess>(argv);
            // Waits at most 100 times 50 ms, about five seconds, and stops early if the child
            // exits.
            for (int i = 0; i < 100 && process->running() && !accepts(port); ++i)
                std::this_thread::sleep_for(50ms);
            // Both conditions count: if another process took the port, accepts() succeeds although
            // PgBouncer has exited.
            if (!process->running() || !accepts(port)) {
                why = "pgbouncer did not start: " + process->err() +
                      readFile(dir.path + "/pgbouncer.log");
                // A null process is what lets the loop try again, and what makes start() return
                // false after the third attempt.
                process.reset();
            }
        }
        return process != nullptr;
    }
    std::string uri(const netcheck::test::PgServer& pg, const std::string& database) const {
        return "postgresql://netcheck@127.0.0.1:" + std::to_string(port) + "/" + database +
               "?passfile=" + pg.passFile();
    }
};

class PgBouncerTest : public CollectorTest {
  protected:
    PgBouncer bouncer;
    // The database's bare name, and its URI straight to the server, past the pooler, for the
    // recount at the end.
    std::string database, direct;
    std::string tokenPath = dir.path + "/api-tokens";
    // Plain letters and digits only, because SetUp puts it unquoted into a shell command.
    const std::string token = std::string(32, 'b') + std::string(32, '7');

    void SetUp() override {
        if (!sharedPg().available()) GTEST_SKIP() << sharedPg().skipReason();
        if (::access(kPgBouncer, X_OK) != 0)
            GTEST_SKIP() << "pgbouncer is not installed (scripts/deps.sh --test)";
        direct = freshPgDatabase();
        ASSERT_FALSE(direct.empty());
        // The query is cut off first, since a path in it has slashes of its own that rfind would
        // meet: ".../t1?passfile=/tmp/p" must give "t1", not "p".
        const std::string path = direct.substr(0, direct.find('?'));
        database = path.substr(path.rfind('/') + 1);
        std::string why;
        ASSERT_TRUE(bouncer.start(sharedPg(), database, why)) << why;
        // The token goes in on standard input and the command's output becomes the token file; the
        // tests keep the token itself for the Authorization header.
        const std::string command = "printf '%s\\n' " + token + " | " + COLLECTOR_BINARY +
                                    " hash-token script > " + tokenPath + " && chmod 600 " +
                                    tokenPath;
        ASSERT_EQ(std::system(command.c_str()), 0);
        dbPath = bouncer.uri(sharedPg(), database);
    }
    // A setting as a plain client through the pooler sees it on whichever session it gets.
    std::string setting(const char* name) {
        ChildOptions options;
        options.environment = {"PGPASSFILE=" + sharedPg().passFile()};
        // With -X, -A and -t psql prints the bare value and a newline, whatever the account's
        // psqlrc says. Error text is appended to the result, so a failed connection fails the
        // comparison and shows why.
        const netcheck::test::RunResult r = netcheck::test::runCommand(
            {sharedPg().binary("psql"), "-X", "-A", "-t", "-h", "127.0.0.1", "-p",
             std::to_string(bouncer.port), "-U", "netcheck", "-d", database, "-c",
             std::string("SHOW ") + name},
            30s, options);
        return r.out + r.err;
    }
};

TEST_F(PgBouncerTest, TwoCollectorsThroughTransactionPoolingStoreEveryReportAndLeaveNoSetting) {
    const std::vector<std::string> extra = {"--db-pooler", "transaction",    "--api-token-file",
                                            tokenPath,     "--submit-burst", "1000000000"};
    CollectorProcess other;
    ASSERT_NO_FATAL_FAILURE(startInto(other, "127.0.0.1:0", extra));
    // The second start overwrites port, so the first collector's is kept here; base() then names
    // the second.
    const int otherPort = port;
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0", extra));
    const std::string bases[2] = {base(), "https://127.0.0.1:" + std::to_string(otherPort)};

    // Guards the set, the map and both page counters. Requests are made outside the lock so that
    // they overlap; posting is read without it and is therefore atomic.
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::map<std::string, int> other_answers;
    int pages = 0, badPages = 0;
    std::atomic<bool> posting{true};
    std::vector<std::thread> threads;
    // Writers 0 and 2 post to bases[0], 1 and 3 to bases[1]. Each school name is unique, so 4
    // times 150 posts must give 600 names.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Client client(bases[t % 2]);
            for (int n = 0; n < 150; ++n) {
                const std::string school = "pooled-" + std::to_string(t) + "-" + std::to_string(n);
                const Reply r = client.post("/api/client_submit", reportBody(school));
                std::lock_guard<std::mutex> lock(mutex);
                if (r.status == 200)
                    acknowledged.insert(school);
                else
                    ++other_answers[std::to_string(r.status) + " " + r.body];
            }
        });
    }
    // One reader for each collector, fetching pages and health until the writers are done.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            Client client(bases[t]);
            while (posting) {
                const Fetched r = fetch(bases[t] + "/api/v1/reports?limit=50",
                                        {"Authorization: Bearer " + token});
                const Reply health = client.request("/healthz");
                std::lock_guard<std::mutex> lock(mutex);
                ++(r.status == 200 ? pages : badPages);
                if (r.status != 200)
                    ++other_answers["page " + std::to_string(r.status) + " " + r.body];
                if (health.status != 200)
                    ++other_answers["health " + std::to_string(health.status) + " " + health.body];
            }
        });
    }
    // The writers, threads 0 to 3, are joined first; the readers end only once posting is false,
    // so joining them earlier would wait forever.
    for (int t = 0; t < 4; ++t) threads[static_cast<std::size_t>(t)].join();
    posting = false;
    for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();

    // The message is evaluated only when the expectation fails, when the map has a first entry.
    EXPECT_TRUE(other_answers.empty()) << other_answers.begin()->first << "\n"
                                       << stderrText() << readFile(other.stderrPath);
    EXPECT_EQ(acknowledged.size(), 600u);
    EXPECT_GT(pages, 0);

    // Every report once, with its summaries, as read on the server itself.
    std::string error;
    collector::SqlConnectionPtr db =
        collector::openSqlConnection(direct, collector::SqlAccess::ReadWrite, error);
    ASSERT_NE(db, nullptr) << error;
    // The comparison as sets finds lost or unacknowledged reports but hides one stored twice; the
    // comparison of sizes finds that.
    const std::vector<std::string> stored = storedSchools(*db);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), acknowledged);
    EXPECT_EQ(stored.size(), acknowledged.size());
    expectSummariesMatchRecount(*db);

    // Neither the staff state's time limit nor the readers' read-only default is left on the
    // sessions the pooler hands on.
    for (int i = 0; i < 4; ++i) {
        // Each call is a new client that may get either server session, hence several rounds. The
        // expected values are PostgreSQL's defaults.
        EXPECT_EQ(setting("statement_timeout"), "0\n");
        EXPECT_EQ(setting("default_transaction_read_only"), "off\n");
    }
}

TEST(PostgresSettings, APoolerOrAReplicaWithoutAPostgresDatabaseOrAnUnknownModeIsRefused) {
    TempDir dir;
    const std::vector<std::string> base = {"--check-config", "--listen", "127.0.0.1:0", "--cert",
                                           certFile(),       "--key",    keyFile()};
    // The second case names no PostgreSQL database either, yet the message expected is the one
    // about the mode.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--db", dir.path + "/reports.db", "--db-pooler", "transaction"}, "needs a PostgreSQL"},
        {{"--db", dir.path + "/reports.db", "--db-pooler", "session"}, "none or transaction"},
        {{"--db", dir.path + "/reports.db", "--db-read", "postgresql://r@127.0.0.1:9/r"},
         "names a PostgreSQL replica"},
    };
    for (const auto& [args, says] : cases) {
        // A fresh copy for each case, so that no arguments carry over. The message is checked as
        // well because exit code 1 alone would not tell which rule refused.
        std::vector<std::string> all = base;
        all.insert(all.end(), args.begin(), args.end());
        const Outcome run = runCollector(all);
        EXPECT_EQ(run.code, 1) << says;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace collector_test
