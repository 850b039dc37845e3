// Stopping the collector: after every kind of client, during a long start-up and under load, a
// stop signal ends it with exit status 0 and every report that was answered 200 is stored.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "collector_fixture.h"

namespace collector_test {
namespace {

const std::string kPassword = "stop-test-password";

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A staff member's browser: logs in (the password check runs on the page readers) and opens
// the overview (a read on the page readers), on one kept-alive connection with its cookie.
void openStaffPage(const std::string& base) {
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string origin = "Origin: " + base;
    curl_slist* headers = curl_slist_append(nullptr, origin.c_str());
    const std::string form = "password=" + kPassword;
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/admin/login").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    long status = 0;
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 303);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/admin/").c_str());
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
}

long long countReports(const std::string& dbPath) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reports", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
}

void expectCleanExit(CollectorProcess& run, int sig) {
    const ExitStatus status = stopCollector(run, sig, 30s);
    ASSERT_TRUE(status.ended) << "still running 30 s after the signal";
    EXPECT_TRUE(status.exited) << "killed by signal " << status.signal << "\n"
                               << readFile(run.stderrPath);
    EXPECT_EQ(status.code, 0) << readFile(run.stderrPath);
    EXPECT_NE(readFile(run.stderrPath).find("stopped"), std::string::npos);
}

class StopTest : public CollectorTest {
  protected:
    std::string passwordPath = dir.path + "/admin-password";
    void SetUp() override {
        const std::string command = "printf '%s\\n' '" + kPassword + "' | " + COLLECTOR_BINARY +
                                    " --hash-password > " + passwordPath;
        ASSERT_EQ(std::system(command.c_str()), 0);
        chmod(passwordPath.c_str(), 0600);
    }
    std::vector<std::string> staffArgs() const { return {"--admin-password-file", passwordPath}; }
};

enum class Kind { KeepAlivePost, StaffPage };

struct Cycle {
    Kind kind;
    const char* name;
};

void PrintTo(const Cycle& cycle, std::ostream* out) {
    *out << cycle.name;
}

class StopAfterClient : public StopTest, public ::testing::WithParamInterface<Cycle> {};

// The client has had its answer and closed; the stop comes at once, while the reply's last
// traces (the writer's or the page reader's) may still be going away.
TEST_P(StopAfterClient, EndsWithStatusZeroEveryTime) {
    constexpr int kCycles = 50;
    int posted = 0;
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        CollectorProcess run;
        startInto(run, "127.0.0.1:0", staffArgs());
        if (GetParam().kind == Kind::KeepAlivePost) {
            Client client(base());
            ASSERT_EQ(client.post("/api/client_submit", reportBody("x")).status, 200);
            ++posted;
        } else {
            openStaffPage(base());
        }
        expectCleanExit(run, i % 2 == 0 ? SIGTERM : SIGINT);
        if (HasFailure()) break;
    }
    EXPECT_EQ(countReports(dbPath), posted);
}

INSTANTIATE_TEST_SUITE_P(Clients, StopAfterClient,
                         ::testing::Values(Cycle{Kind::KeepAlivePost, "KeepAlivePost"},
                                           Cycle{Kind::StaffPage, "StaffPage"}),
                         [](const auto& param) { return std::string(param.param.name); });

// A database of the first schema with rows reports: the start upgrades it and judges every
// report, which takes a while, with the signals held.
void writeFirstVersionDatabase(const std::string& dbPath, int rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    const std::string sql =
        std::string("PRAGMA journal_mode = WAL;") + kFirstReportsTable +
        "PRAGMA user_version = 1;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ")"
        " INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
        " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body)"
        " SELECT '2026-01-01T00:00:00.000Z', '203.0.113.7', 'school ' || (i % 300),"
        " '10.1.2.3', '203.0.113.7', '10.0.0.53', 'en0: 10.1.2.3', '', 'en0 (10.1.2.3)',"
        " '218.0.0.189 (电信)', '{}' FROM n;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A reload sent during the upgrade must not kill the service.
TEST_F(StopTest, ReloadDuringALongStartIsHarmless) {
    ASSERT_NO_FATAL_FAILURE(writeFirstVersionDatabase(dbPath, 150000));
    CollectorProcess run;
    ASSERT_TRUE(startCollector(
        run, {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(), "--db", dbPath},
        dir.path));
    // The database is open (its write-ahead log exists): the program is well past its first
    // line and inside the upgrade.
    const auto opened = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(dbPath + "-wal") && std::chrono::steady_clock::now() < opened)
        std::this_thread::sleep_for(2ms);
    const bool startedYet = readFile(run.stderrPath).find("listening on") != std::string::npos;
    ASSERT_EQ(kill(run.pid, SIGHUP), 0);
    port = waitUntilListening(run, 60s);
    ASSERT_NE(port, 0) << "the reload ended the start-up: " << readFile(run.stderrPath);
    if (startedYet) std::cout << "[ note ] the start was over before the reload came\n";
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("after")).status, 200);
    expectCleanExit(run, SIGTERM);
    EXPECT_EQ(countReports(dbPath), 150001);
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket of the test's own.
class NotifySocket {
  public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // The next message, or "" when none came within limit.
    std::string next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Type=notify: the manager hears READY=1 once the service listens; a reload sent during the
// start comes after it (RELOADING=1, then READY=1 again), and a stop says STOPPING=1.
TEST_F(StopTest, TellsTheServiceManagerItIsReadyAndTakesAReloadFromTheStartAfterIt) {
    ASSERT_NO_FATAL_FAILURE(writeFirstVersionDatabase(dbPath, 150000));
    NotifySocket manager(dir.path + "/notify");
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    netcheck::test::ChildOptions options;
    options.environment = {"NOTIFY_SOCKET=" + manager.path()};
    netcheck::test::ChildProcess run({COLLECTOR_BINARY, "--listen", "127.0.0.1:0", "--cert",
                                      certFile(), "--key", keyFile(), "--db", dbPath},
                                     options);
    ASSERT_TRUE(run.started()) << run.startError();
    // Inside the upgrade, the signals held.
    const auto opened = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(dbPath + "-wal") && std::chrono::steady_clock::now() < opened)
        std::this_thread::sleep_for(2ms);
    const std::string early = manager.next(0ms);
    ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
    const std::string ready = early.empty() ? manager.next(60s) : early;
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=listening on 127.0.0.1:", 0), 0u) << ready;
    if (!early.empty()) std::cout << "[ note ] the start was over before the reload came\n";
    const std::string reloading = manager.next(30s);
    EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
    EXPECT_EQ(manager.next(30s), "READY=1");
    EXPECT_NE(run.err().find("reloaded certificate"), std::string::npos) << run.err();

    ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
    EXPECT_EQ(manager.next(30s).rfind("RELOADING=1\n", 0), 0u);
    EXPECT_EQ(manager.next(30s), "READY=1");
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(manager.next(30s), "STOPPING=1");
    ASSERT_TRUE(run.wait(60s));
    EXPECT_EQ(run.exitCode(), 0) << run.err();
}

// Clients post without pause on kept-alive connections while the stop comes. The collector
// still ends cleanly, and each report that was answered 200 is in the database.
TEST_F(StopTest, StopUnderPostingLoadKeepsEveryAcknowledgedReport) {
    start();
    constexpr int kClients = 8;
    constexpr int kMaxPerClient = 2000;
    std::vector<std::vector<std::string>> acknowledged(kClients);
    std::atomic<int> total{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client client(base());
            for (int i = 0; i < kMaxPerClient; ++i) {
                const std::string school = "load-" + std::to_string(c) + "-" + std::to_string(i);
                const Reply reply = client.post("/api/client_submit", reportBody(school));
                if (reply.code != CURLE_OK) break;  // the connection ended with the stop
                if (reply.status == 200)
                    acknowledged[static_cast<std::size_t>(c)].push_back(school);
                ++total;
                if (reply.status != 200 && reply.status != 503) break;
            }
        });
    }
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (total < 200 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    expectCleanExit(process, SIGTERM);
    for (std::thread& t : clients) t.join();

    std::set<std::string> stored;
    for (const Row& row : readReports(dbPath)) stored.insert(row.columns[2]);
    std::size_t count = 0;
    for (const auto& list : acknowledged) {
        for (const std::string& school : list) {
            EXPECT_TRUE(stored.count(school)) << school << " was acknowledged but not stored";
            ++count;
        }
    }
    EXPECT_GE(count, 200u);
}

}  // namespace
}  // namespace collector_test
