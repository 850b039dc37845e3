// The reports database under stress: staff reading while reports arrive, the process killed
// mid-load, a stop under load, an old database file, and the size cap.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "collector_fixture.h"
#include "schema.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using Clock = std::chrono::steady_clock;

// Column `column` of every row, joined by ",".
std::string queryText(const std::string& dbPath, const std::string& sql, int column = 0) {
    // A failed open or prepare is not reported: the result stays empty, so a caller comparing it
    // with "ok" or "wal" fails on the mismatch.
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(s, column);
                // The comma depends on the text gathered so far, not on the row number: rows "a"
                // and "b" give "a,b", but an empty first row leaves no leading comma. NULL reads
                // as empty text.
                if (!value.empty()) value += ",";
                value += text != nullptr ? reinterpret_cast<const char*>(text) : "";
            }
        }
        sqlite3_finalize(s);
    }
    // Close even after a failed open, because SQLite usually hands back a handle then too. The
    // statement must be finalized first, or the close is refused as busy.
    sqlite3_close(db);
    return value;
}

// Load tests are about storage, not the per-address limit: every client here is 127.0.0.1.
// Neither the rate nor the cap of new school names per client holds a flood from one address.
const std::vector<std::string> kNoRateLimit = {"--submit-burst", "1000000000",
                                               "--new-names-per-client", "0"};

// Column 2 of a row is the school name. The set folds repeated names together, so it shows whether
// a report is stored but not whether it is stored twice.
std::set<std::string> storedSchools(const std::string& dbPath) {
    std::set<std::string> schools;
    for (const Row& row : readReports(dbPath)) schools.insert(row.columns[2]);
    return schools;
}

TEST_F(CollectorTest, AReaderHoldingATransactionStallsNoWriter) {
    start("127.0.0.1:0", kNoRateLimit);
    {
        Client first(base());
        ASSERT_EQ(first.post("/api/client_submit", reportBody("before")).status, 200);
    }
    // Staff in the sqlite3 shell: a read transaction left open for 15 s.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read, and the transaction
    // then holds it until the COMMIT below.
    ASSERT_EQ(
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM reports;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    // Writers stop at this moment or after 500 requests each, whichever comes first. With a 20 ms
    // pause per request, 500 take at least 10 s.
    const auto until = Clock::now() + 15s;
    std::atomic<int> ok{0};
    std::atomic<int> bad{0};
    std::atomic<long> slowest{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The rest is captured by reference and outlives them, since they are joined below.
        writers.emplace_back([&, t] {
            Client client(base());
            for (int n = 0; Clock::now() < until && n < 500; ++n) {
                const auto begun = Clock::now();
                // Requests 0, 5, 10 and so on ask for the address instead of submitting, so a
                // stall on that route would show up in the slowest time as well.
                const bool ip = n % 5 == 0;
                const Reply r =
                    ip ? client.request("/api/ip")
                       : client.post("/api/client_submit",
                                     reportBody("w" + std::to_string(t) + "-" + std::to_string(n)));
                const long took = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun)
                        .count());
                if (took > slowest) slowest = took;
                (r.status == 200 ? ok : bad)++;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // Join before the COMMIT, so that the read transaction is open during every request that is
    // measured.
    for (std::thread& w : writers) w.join();
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(ok, 100);
    // A writer stalled by the reader would wait until its commit, up to 15 s; a busy machine
    // (sanitizers, other tests) delays a request by seconds without any stall.
    EXPECT_LT(slowest, 7500) << "a request waited " << slowest << " ms";
    EXPECT_EQ(queryText(dbPath, "PRAGMA integrity_check"), "ok");
}

// Each cycle starts a collector, loads it from four clients and kills it with SIGKILL. The store
// is read only after the last cycle, so reports acknowledged in early cycles must also survive the
// later kills and restarts.
TEST_P(StoreTest, KilledUnderLoadItLosesNoReportThatGotA200) {
    std::set<std::string> acknowledged;
    std::set<std::string> sent;
    std::mutex mutex;
    // The fixed seed repeats the same sequence of delays on each run; 300 + random() % 700 puts a
    // kill between 300 and 999 ms after the clients are started.
    std::mt19937 random(7);
    constexpr int kCycles = 8;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        CollectorProcess run;
        startInto(run, "127.0.0.1:0", kNoRateLimit);
        std::atomic<bool> killed{false};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                Client client(base());
                for (int n = 0; !killed && n < 2000; ++n) {
                    // Cycle, thread and number make each name unique, for example "k2-0-17", so a
                    // name found twice in the store means one report was stored twice.
                    const std::string school = "k" + std::to_string(cycle) + "-" +
                                               std::to_string(t) + "-" + std::to_string(n);
                    {
                        // The name is noted before the request goes out. A report may be committed
                        // and its reply lost in the kill, and the check on stored rows must still
                        // recognise it as sent.
                        std::lock_guard<std::mutex> lock(mutex);
                        sent.insert(school);
                    }
                    const Reply r = client.post("/api/client_submit", reportBody(school));
                    // Only a 200 counts as acknowledged. A complete reply with another status
                    // moves on to the next name, while a failed transfer ends the thread.
                    if (r.status == 200) {
                        std::lock_guard<std::mutex> lock(mutex);
                        acknowledged.insert(school);
                    } else if (r.code != CURLE_OK) {
                        return;  // the collector is gone
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 700));
        stopCollector(run, SIGKILL, 10s);
        killed = true;
        // The threads hold references to this cycle's flag and number, so they must end before the
        // loop body does.
        for (std::thread& c : clients) c.join();
    }
    // Guards against an empty pass: with hardly any acknowledged report, the loop over them below
    // would prove nothing.
    ASSERT_GT(acknowledged.size(), 50u);
    if (GetParam() == Engine::Sqlite) {
        EXPECT_EQ(queryText(dbPath, "PRAGMA integrity_check"), "ok");
    }
    const std::vector<std::string> list = storedSchoolList();
    // The list keeps duplicates and the set drops them: a list of a, b, b has size 3 and its set
    // size 2, which the last check of this test would catch.
    const std::set<std::string> rows(list.begin(), list.end());
    for (const std::string& school : acknowledged) {
        EXPECT_TRUE(rows.count(school)) << school << " got a 200 but is not stored";
    }
    // Rows beyond the acknowledged ones can only be reports committed in the instant between
    // the commit and the reply, at most one per client and kill.
    std::size_t unacknowledged = 0;
    for (const std::string& school : rows) {
        EXPECT_TRUE(sent.count(school)) << school;
        if (!acknowledged.count(school)) ++unacknowledged;
    }
    // Four clients with one request in flight each, over 8 kills, allow at most 32 such rows.
    EXPECT_LE(unacknowledged, 4u * kCycles);
    EXPECT_EQ(rows.size(), list.size()) << "a report was stored twice";
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

TEST_F(CollectorTest, StoppedUnderLoadItAnswersEveryRequestItAccepted) {
    start("127.0.0.1:0", kNoRateLimit);
    std::atomic<bool> stopped{false};
    std::atomic<int> acknowledged{0};
    std::mutex mutex;
    std::map<CURLcode, int> failures;
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            Client client(base());
            for (int n = 0; n < 5000; ++n) {
                const Reply r =
                    client.post("/api/client_submit",
                                reportBody("s" + std::to_string(t) + "-" + std::to_string(n)));
                // A complete reply with a status other than 200 is counted under CURLE_OK. That
                // code is not among the ones accepted at the end, so such a reply fails the test.
                if (r.code == CURLE_OK && r.status == 200) {
                    ++acknowledged;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                ++failures[r.code];
                // A failure before the stop is recorded and the client carries on; after it, the
                // first failure ends the client.
                if (stopped) return;
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    // Set before the signal is sent, so a client whose request fails because of the stop sees the
    // flag and leaves instead of trying the rest of its 5000.
    stopped = true;
    const ExitStatus status = stopCollector(process, SIGTERM, 40s);
    for (std::thread& c : clients) c.join();
    ASSERT_TRUE(status.ended);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    // Each request the collector took in was answered: its log, the clients' 200s and the
    // rows agree. The rest never got in: refused connections or connections closed before
    // the request was read (a TLS handshake under way is cut, which the client sees as a
    // failed handshake), never a time-out or a request cut off after it was read.
    int logged = 0;
    // Every line on standard output must be the log line of a stored report, so any other output
    // or status fails here.
    for (const std::string& line : lines(stdoutText())) {
        EXPECT_EQ(requestOf(line), "POST /api/client_submit 200 127.0.0.1");
        ++logged;
    }
    std::string failed;
    for (const auto& [code, count] : failures)
        failed += std::to_string(count) + " x " + curl_easy_strerror(code) + "; ";
    EXPECT_GT(acknowledged, 20);
    EXPECT_EQ(logged, acknowledged) << failed;
    EXPECT_EQ(static_cast<int>(readReports(dbPath).size()), acknowledged.load());
    for (const auto& [code, count] : failures) {
        EXPECT_TRUE(code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR ||
                    code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR ||
                    code == CURLE_RECV_ERROR)
            << count << " x " << curl_easy_strerror(code);
    }
}

TEST_F(CollectorTest, AReportWhoseInsertFailsGets500AndSparesTheRestOfItsBatch) {
    start("127.0.0.1:0", kNoRateLimit);
    // Staff add a trigger that makes some reports' inserts fail.
    sqlite3* staff = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &staff), SQLITE_OK);
    // The trigger finds the school through its name id, so the name must already be in
    // school_names when the fact row is inserted. RAISE(ABORT) undoes only the failing statement
    // and leaves the surrounding transaction open, which lets the other reports of a batch go on.
    ASSERT_EQ(
        sqlite3_exec(staff,
                     "CREATE TRIGGER refuse BEFORE INSERT ON report_facts WHEN NEW.name_id IN "
                     "(SELECT id FROM school_names WHERE name LIKE 'boom%') BEGIN "
                     "SELECT RAISE(ABORT, 'refused by trigger'); END;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    // The trigger is part of the database's schema, so it outlives this connection and also
    // applies to the collector's inserts.
    sqlite3_close(staff);

    Client client(base());
    const Reply boom = client.post("/api/client_submit", reportBody("boom"));
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "report not stored");
    EXPECT_EQ(client.post("/api/client_submit", reportBody("fine")).status, 200);

    // Under load the failing reports share batches with good ones, which are stored all the
    // same.
    std::mutex mutex;
    std::map<std::string, long> answers;
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            Client c(base());
            for (int n = 0; n < 60; ++n) {
                // Numbers 3, 10, 17 up to 59 fail: 9 of each thread's 60, so 54 of the 360 reports
                // are refused and 306 are stored.
                const std::string school =
                    (n % 7 == 3 ? "boom" : "good") + std::to_string(t) + "-" + std::to_string(n);
                const long status = c.post("/api/client_submit", reportBody(school)).status;
                std::lock_guard<std::mutex> lock(mutex);
                answers[school] = status;
            }
        });
    }
    for (std::thread& c : clients) c.join();
    const std::set<std::string> rows = storedSchools(dbPath);
    ASSERT_EQ(answers.size(), 360u);
    for (const auto& [school, status] : answers) {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix "good".
        const bool good = school.rfind("good", 0) == 0;
        EXPECT_EQ(status, good ? 200 : 500) << school;
        EXPECT_EQ(rows.count(school), good ? 1u : 0u) << school;
    }
    EXPECT_NE(stderrText().find("refused by trigger"), std::string::npos) << stderrText();
}

TEST_F(CollectorTest, UpgradesADatabaseOfTheFirstSchemaInPlace) {
    // The file as the first version of the collector left it: no indexes, journal mode DELETE.
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &old), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old,
                           (std::string(kFirstReportsTable) +
                            "INSERT INTO reports VALUES (7, '2024-05-06T07:08:09.123Z', "
                            "'203.0.113.9', 'old', '', '', '', '', '', '', '', '{}');")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(old);

    start();
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("new")).status, 200);
    EXPECT_EQ(queryText(dbPath, "PRAGMA user_version"), std::to_string(collector::kSchemaVersion));
    EXPECT_EQ(queryText(dbPath, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(queryText(dbPath,
                        "SELECT name FROM sqlite_master WHERE type = 'index'"
                        " AND tbl_name IN ('reports', 'report_facts') ORDER BY name"),
              "report_facts_failed,report_facts_failed_by_name,report_facts_name");
    const std::vector<Row> rows = readReports(dbPath);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].columns[2] + " " + rows[0].columns[1], "old 203.0.113.9");
    EXPECT_EQ(rows[1].columns[2] + " " + rows[1].columns[1], "new 127.0.0.1");
    EXPECT_EQ(rows[1].columns[10], reportBody("new"));
    EXPECT_EQ(queryText(dbPath, "SELECT group_concat(id) FROM reports ORDER BY id"), "7,8");
    EXPECT_NE(
        queryText(dbPath, "EXPLAIN QUERY PLAN SELECT * FROM report_facts WHERE name_id = 2", 3)
            .find("report_facts_name"),
        std::string::npos);
}

// A file of version 3 (no causes): the upgrade reads each stored report's cause from its body,
// and a report whose probe went through the system resolver no longer names the first server.
TEST_F(CollectorTest, AnUpgradeGivesStoredReportsTheirCausesFromTheirBodies) {
    start();
    Client client(base());
    const auto post = [&](const std::string& outbound, const std::string& c4) {
        const std::string body =
            R"({"school":"实验小学","local_ip":"10.1.2.3","public_ip":"203.0.113.7",)"
            R"("configured_dns":"10.40.0.1","interfaces_info":"en0|10.1.2.3|10.40.0.1",)"
            R"("routes":"","outbound_if":")" +
            outbound + R"(","c4_result":")" + c4 + R"("})";
        ASSERT_EQ(client.post("/api/client_submit", body).status, 200);
    };
    post("en0 (10.1.2.3)", "解析失败: lookup t.example on 10.40.0.1:53: server misbehaving");
    post("未知 (10.8.0.2)", "解析失败: lookup t.example: no such host");
    post("en0 (10.1.2.3)", "218.0.0.189 (电信)");
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).exited);
    // As version 3 left it: no cause, every report under its first configured server.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP INDEX report_facts_failed; DROP INDEX report_facts_failed_by_name;"
                           " ALTER TABLE report_facts DROP COLUMN"
                           " cause; UPDATE report_facts SET resolver_id = (SELECT id FROM"
                           " resolvers WHERE address = '10.40.0.1'); DROP TABLE school_totals;"
                           " DROP TABLE day_totals; DROP TABLE school_count;"
                           " PRAGMA user_version = 3",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    CollectorProcess upgraded;
    ASSERT_NO_FATAL_FAILURE(startInto(upgraded));
    EXPECT_EQ(queryText(dbPath, "PRAGMA user_version"), std::to_string(collector::kSchemaVersion));
    EXPECT_EQ(queryText(dbPath,
                        "SELECT f.cause || ' ' || v.address FROM report_facts f JOIN resolvers v"
                        " ON v.id = f.resolver_id ORDER BY f.id"),
              "3 10.40.0.1,2 ,0 10.40.0.1");
    EXPECT_EQ(queryText(dbPath,
                        "SELECT v.address || ' ' || t.failed FROM resolver_totals t JOIN"
                        " resolvers v ON v.id = t.resolver_id ORDER BY v.address"),
              " 1,10.40.0.1 1");
}

TEST_F(CollectorTest, RefusesReportsWith507OnceTheDatabaseReachesItsCap) {
    // An empty file is some 200 KiB with its log (a page per table and index at least).
    start("127.0.0.1:0", {"--db-max-size", "512KiB"});
    Client client(base());
    // Stored bodies are compressed: the routing table must not compress to nothing.
    std::mt19937 random(3);
    std::string bulk;
    while (bulk.size() < 20 * 1024) bulk += "0123456789abcdef"[random() % 16];
    int stored = 0;
    long last = 0;
    for (int i = 0; i < 60 && last != 507; ++i) {
        last = client.post("/api/client_submit", reportBody("f" + std::to_string(i), bulk)).status;
        if (last == 200) ++stored;
    }
    EXPECT_EQ(last, 507);
    EXPECT_GE(stored, 1);
    const Reply again = client.post("/api/client_submit", reportBody("after"));
    EXPECT_EQ(again.status, 507);
    EXPECT_NE(again.body.find("full"), std::string::npos) << again.body;
    EXPECT_EQ(static_cast<int>(readReports(dbPath).size()), stored);
    EXPECT_NE(stderrText().find("size cap"), std::string::npos) << stderrText();
    EXPECT_EQ(client.request("/api/ip").status, 200);
}

}  // namespace
}  // namespace collector_test
