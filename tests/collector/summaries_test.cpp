// The stored form and its summaries through the real collector: the summaries against a full
// recount from the reports (after many batches, a restart, an upgrade, a changed prefix table
// and a changed time zone), name variants counted as one school, the flag window and the
// triage order, and the bytes written to disk per report.
#include <sys/vfs.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "admin_queries.h"
#include "collector_fixture.h"
#include "schema.h"
#include "sqlite_connection.h"
#include "summary_recount.h"

namespace collector_test {
namespace {

// Every row of a query, its columns joined by "|", rows by "\n".
std::string rowsOf(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        return std::string("error: ") + sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char* text = sqlite3_column_text(s, i);
            out += (i ? "|" : "") +
                   std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        out += "\n";
    }
    sqlite3_finalize(s);
    return out;
}

// The file read-only, through the SQL layer for the pages' queries and its handle for SQLite's
// own.
struct Database {
    std::unique_ptr<collector::SqliteConnection> layer;
    sqlite3* db = nullptr;
    explicit Database(const std::string& path) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        layer = std::make_unique<collector::SqliteConnection>(collector::Database(raw));
        db = raw;
    }
};

// Each summary table beside the same figures counted from the reports by SQLite alone (local
// days from SQLite's own 'localtime', which reads this process's TZ, the collector's too).
void expectSummariesMatchRecount(const std::string& path) {
    Database d(path);
    const std::string facts =
        " FROM report_facts f JOIN reports r ON r.id = f.id"
        " JOIN school_names n ON n.id = f.name_id ";
    const std::string sums =
        "sum(f.verdict = 0), sum(f.verdict = 1), sum(f.verdict = 2), sum(f.verdict = 3),"
        " max(r.received_at)";
    const std::pair<std::string, std::string> tables[] = {
        {"SELECT day, group_id, carrier, ok, mismatch, failed, unknown, last_at, first_id,"
         " last_id FROM day_counts ORDER BY 1, 2, 3",
         "SELECT date(r.received_at, 'localtime'), n.group_id, f.exit_carrier, " + sums +
             ", min(f.id), max(f.id)" + facts + "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"},
        {"SELECT day, group_id, resolver_id, carrier, ok, mismatch, failed, unknown, last_at"
         " FROM resolver_days ORDER BY 1, 2, 3, 4",
         "SELECT date(r.received_at, 'localtime'), n.group_id, f.resolver_id, f.exit_carrier, " +
             sums + facts + "GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"},
        {"SELECT group_id, resolver_id, ok, mismatch, failed, unknown, last_at FROM"
         " resolver_totals ORDER BY 1, 2",
         "SELECT n.group_id, f.resolver_id, " + sums + facts + "GROUP BY 1, 2 ORDER BY 1, 2"},
        {"SELECT group_id, exit_id FROM school_exits ORDER BY 1, 2",
         "SELECT DISTINCT n.group_id, f.exit_id" + facts + "WHERE f.exit_id <> 0 ORDER BY 1, 2"},
    };
    for (const auto& [summary, recount] : tables) {
        const std::string stored = rowsOf(d.db, summary);
        EXPECT_FALSE(stored.empty()) << summary;
        EXPECT_EQ(stored, rowsOf(d.db, recount)) << summary;
    }
    // The rows per group with the default flag window (today and the six days before, local).
    const std::string first = rowsOf(d.db, "SELECT date('now', 'localtime', '-6 days')");
    for (const auto& [summary, recount] :
         groupRowRecounts("date(r.received_at, 'localtime')", first.substr(0, first.size() - 1)))
        EXPECT_EQ(rowsOf(d.db, summary), rowsOf(d.db, recount)) << summary;
    // Every report has its facts, and every name its group.
    EXPECT_EQ(rowsOf(d.db, "SELECT count(*) FROM reports"),
              rowsOf(d.db, "SELECT count(*) FROM report_facts"));
    EXPECT_EQ(rowsOf(d.db,
                     "SELECT count(*) FROM school_names WHERE group_id NOT IN"
                     " (SELECT id FROM school_groups)"),
              "0\n");
}

void setZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// The zone the tests run in, put back after each.
struct ZoneGuard {
    std::string was;
    bool had = false;
    ZoneGuard() {
        const char* tz = std::getenv("TZ");
        had = tz != nullptr;
        if (had) was = tz;
    }
    ~ZoneGuard() {
        if (had)
            setenv("TZ", was.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// The configured-DNS text as each interface record lists it ("a, b" there, "a,b" here).
std::string dnsList(std::string dns) {
    std::erase(dns, ' ');
    return dns;
}

std::string body(const std::string& school, const std::string& publicIP, const std::string& dns,
                 const std::string& c4, const std::string& routes = "") {
    return R"j({"school":")j" + school + R"j(","local_ip":"10.1.2.3","public_ip":")j" + publicIP +
           R"j(","configured_dns":")j" + dns + R"j(","interfaces_info":"en0|10.1.2.3|)j" +
           dnsList(dns) + R"j(",)j" + R"j("routes":")j" + routes +
           R"j(","outbound_if":"en0 (10.1.2.3)","c4_result":")j" + c4 + R"j("})j";
}

const char* const kOk = "218.0.0.189 (电信)";
const char* const kMismatch = "221.0.0.130 (联通)";

// Posts count reports from clients threads at once (so batches of several form), report n
// from make(n); every one must be stored.
void postMany(const std::string& base, int clients, int count,
              const std::function<std::string(int)>& make) {
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            Client client(base);
            for (int n; (n = next++) < count;)
                if (client.post("/api/client_submit", make(n)).status != 200) ++refused;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(refused, 0);
}

const std::vector<std::string> kSchools = {"第一中学", "第一中学 ", "ＸＹ大学", "xy大学",
                                           "Xy  大学", "工业学院",  "师范学院"};

std::string mixedReport(int n) {
    const std::string school = kSchools[static_cast<std::size_t>(n) % kSchools.size()];
    const std::string exit = n % 3 == 0 ? "198.51.100." : "203.0.113.";
    const std::string dns = "10.0." + std::to_string(n % 4) + ".53, 10.0.0.54";
    const char* c4 = n % 5 == 0 ? "解析失败: timeout" : n % 2 ? kOk : kMismatch;
    return body(school, exit + std::to_string(n % 9), dns, c4);
}

class SummariesTest : public CollectorTest {
  protected:
    ZoneGuard zone;
    std::string prefixes = dir.path + "/prefixes.csv";
    void SetUp() override {
        setZone("Asia/Shanghai");
        std::ofstream(prefixes) << "203.0.113.0/24,电信\n198.51.100.0/24,联通\n";
    }
};

// Reports as the first schema kept them, on days before today.
void seedFirstSchema(const std::string& path, int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = std::string(kFirstReportsTable) + "BEGIN;";
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < count; ++i) {
        const std::time_t at = now - (i % 20) * 86400 - (i % 24) * 3600;
        std::tm tm{};
        gmtime_r(&at, &tm);
        char when[40];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
        sql +=
            "INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
            " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body)"
            " VALUES ('" +
            std::string(when) + "', '203.0.113.9', '" +
            kSchools[static_cast<std::size_t>(i) % kSchools.size()] +
            "', '', '', '10.0.9.53', '', '', '', '" + (i % 2 ? kOk : kMismatch) + "', '{}');";
    }
    ASSERT_EQ(sqlite3_exec(db, (sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(SummariesTest, SummariesEqualARecountAfterBatchesRestartsUpgradesAndChanges) {
    seedFirstSchema(dbPath, 120);
    start("127.0.0.1:0", {"--prefix-table", prefixes, "--submit-burst", "1000000"});
    SCOPED_TRACE("upgraded");
    expectSummariesMatchRecount(dbPath);
    postMany(base(), 8, 700, mixedReport);
    {
        SCOPED_TRACE("after many batches");
        expectSummariesMatchRecount(dbPath);
    }
    ASSERT_TRUE(stopCollector(process, SIGTERM, 10s).exited);

    // Restarted as it was: the summaries go on from where they were.
    CollectorProcess again;
    startInto(again, "127.0.0.1:0", {"--prefix-table", prefixes, "--submit-burst", "1000000"});
    postMany(base(), 4, 100, [](int n) { return mixedReport(n + 7); });
    ASSERT_TRUE(stopCollector(again, SIGTERM, 10s).exited);
    {
        SCOPED_TRACE("after a restart");
        expectSummariesMatchRecount(dbPath);
    }

    // Another prefix table: 198.51.100.0/24 is 电信 now, so its mismatches become ok.
    const auto verdicts = [&] {
        Database d(dbPath);
        return rowsOf(d.db, "SELECT verdict, count(*) FROM report_facts GROUP BY 1 ORDER BY 1");
    };
    const std::string before = verdicts();
    std::ofstream(prefixes) << "203.0.113.0/24,电信\n198.51.100.0/24,电信\n";
    CollectorProcess changed;
    startInto(changed, "127.0.0.1:0", {"--prefix-table", prefixes});
    ASSERT_TRUE(stopCollector(changed, SIGTERM, 10s).exited);
    EXPECT_NE(verdicts(), before);
    {
        SCOPED_TRACE("after a new prefix table");
        expectSummariesMatchRecount(dbPath);
    }

    // Another time zone: every local day is counted again.
    const auto days = [&] {
        Database d(dbPath);
        return rowsOf(d.db,
                      "SELECT day, sum(ok + mismatch + failed + unknown) FROM day_counts"
                      " GROUP BY 1 ORDER BY 1");
    };
    const std::string shanghai = days();
    setZone("America/Los_Angeles");
    CollectorProcess moved;
    startInto(moved, "127.0.0.1:0", {"--prefix-table", prefixes});
    ASSERT_TRUE(stopCollector(moved, SIGTERM, 10s).exited);
    EXPECT_NE(days(), shanghai);
    SCOPED_TRACE("after a new time zone");
    expectSummariesMatchRecount(dbPath);
}

// Past its cap of new names a client's reports are stored but counted under the bucket the
// lists leave out; names already known still count as themselves, and a prefix table taken up
// anew keeps the bucket's reports in it.
TEST_F(SummariesTest, NewNamesPastAClientsCapCountInOneBucketTheListsLeaveOut) {
    start("127.0.0.1:0", {"--prefix-table", prefixes, "--new-names-per-client", "3"});
    Client client(base());
    for (int n = 0; n < 10; ++n)
        ASSERT_EQ(client
                      .post("/api/client_submit", body("新学校 " + std::to_string(n), "203.0.113.7",
                                                       "10.0.0.53", n % 2 ? kOk : kMismatch))
                      .status,
                  200);
    ASSERT_EQ(
        client.post("/api/client_submit", body("新学校 0", "203.0.113.7", "10.0.0.53", kOk)).status,
        200);
    EXPECT_EQ(readReports(dbPath).size(), 11u);
    const auto expectBucket = [&] {
        Database d(dbPath);
        collector::SchoolPage page;
        ASSERT_TRUE(collector::querySchools(*d.layer, {}, {}, {}, 0, -1, page));
        std::vector<std::string> keys;
        for (const collector::SchoolRow& s : page.rows) keys.push_back(s.key);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"新学校 0", "新学校 1", "新学校 2"}));
        EXPECT_EQ(page.total, 3);
        collector::OverCapRow bucket;
        ASSERT_TRUE(collector::queryOverCap(*d.layer, bucket));
        EXPECT_EQ(bucket.reports, 7);
        // The bucket is no school of the lists, under a search either.
        collector::ReportFilter search;
        collector::searchFor(search, "names past");
        collector::SchoolPage searched;
        ASSERT_TRUE(collector::querySchools(*d.layer, search, {}, {}, 0, -1, searched));
        EXPECT_TRUE(searched.rows.empty());
    };
    expectBucket();
    expectSummariesMatchRecount(dbPath);
    ASSERT_TRUE(stopCollector(process, SIGTERM, 10s).exited);

    // Another prefix table: every verdict judged anew, the bucket's reports still in it.
    std::ofstream(prefixes) << "203.0.113.0/24,联通\n";
    CollectorProcess again;
    startInto(again, "127.0.0.1:0", {"--prefix-table", prefixes});
    ASSERT_TRUE(stopCollector(again, SIGTERM, 10s).exited);
    expectBucket();
    expectSummariesMatchRecount(dbPath);
}

// A file of the schema before the rows per group gets them counted from its summaries, the
// reports themselves not read again.
TEST_F(SummariesTest, TheRowsPerGroupAreCountedFromTheSummariesOfTheSchemaBefore) {
    start("127.0.0.1:0", {"--prefix-table", prefixes, "--submit-burst", "1000000"});
    postMany(base(), 4, 200, mixedReport);
    ASSERT_TRUE(stopCollector(process, SIGTERM, 10s).exited);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE school_totals; DROP TABLE day_totals;"
                           " DROP TABLE school_count; PRAGMA user_version = 5;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    CollectorProcess again;
    startInto(again, "127.0.0.1:0", {"--prefix-table", prefixes});
    ASSERT_TRUE(stopCollector(again, SIGTERM, 10s).exited);
    EXPECT_EQ(rowsOf(Database(dbPath).db, "PRAGMA user_version"),
              std::to_string(collector::kSchemaVersion) + "\n");
    expectSummariesMatchRecount(dbPath);
    Database d(dbPath);
    collector::SchoolPage page;
    ASSERT_TRUE(collector::querySchools(*d.layer, {}, {}, {collector::SchoolSortKey::School, false},
                                        0, -1, page));
    // 第一中学, xy大学, xy 大学, 工业学院, 师范学院: each listed, none twice.
    EXPECT_EQ(page.total, 5);
    EXPECT_EQ(page.rows.size(), 5u);
    // The names stored before are in the trigram index the upgrade made.
    collector::ReportFilter search;
    collector::searchFor(search, "工业学院");
    collector::SearchMatch match;
    ASSERT_TRUE(collector::searchGroups(*d.layer, search, match));
    EXPECT_FALSE(match.scanned);
    EXPECT_EQ(match.groups.size(), 1u);
}

TEST_F(SummariesTest, NameVariantsCountAsOneSchoolAndKeepTheirNameAsSent) {
    start("127.0.0.1:0", {"--prefix-table", prefixes});
    Client client(base());
    // Full-width letters, letter case, white space around and inside: one school each.
    const std::vector<std::string> sent = {"ＸＹ大学", "xy大学 ", "XY大学", "另一 所",
                                           " 另一\u3000 所"};
    for (const std::string& name : sent)
        ASSERT_EQ(
            client.post("/api/client_submit", body(name, "203.0.113.7", "10.0.0.53", kOk)).status,
            200);
    std::vector<Row> rows = readReports(dbPath);
    ASSERT_EQ(rows.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(rows[i].columns[2], sent[i]);

    Database d(dbPath);
    collector::SchoolPage page;
    ASSERT_TRUE(collector::querySchools(*d.layer, {}, {}, {collector::SchoolSortKey::Reports, true},
                                        0, -1, page));
    ASSERT_EQ(page.total, 2);
    EXPECT_EQ(page.rows[0].key, "xy大学");
    EXPECT_EQ(page.rows[0].reports, 3);
    EXPECT_EQ(page.rows[0].names, 3);
    EXPECT_EQ(page.rows[1].key, "另一 所");
    EXPECT_EQ(page.rows[1].reports, 2);
    std::vector<collector::SchoolNameRow> names;
    ASSERT_TRUE(collector::querySchoolNames(*d.layer, "ＸＹ大学", names));
    std::vector<std::string> variants;
    for (const auto& n : names) variants.push_back(n.name);
    std::sort(variants.begin(), variants.end());
    std::vector<std::string> expected(sent.begin(), sent.begin() + 3);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(variants, expected);
    // A search finds the group by any way of writing it.
    collector::ReportFilter search;
    collector::searchFor(search, "ＸＹ");
    collector::SchoolPage found;
    ASSERT_TRUE(collector::querySchools(*d.layer, search, {}, {}, 0, -1, found));
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(found.rows[0].reports, 3);
    std::vector<collector::ReportRow> reports;
    ASSERT_TRUE(collector::queryReports(*d.layer, search, "", 0, 10, collector::kWholeFields, true,
                                        reports));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(collector::countReports(*d.layer, search, ""), 3);
    EXPECT_EQ(reports[0].report[collector::ReportField::School], "XY大学");
    EXPECT_EQ(reports[0].rawBody, body("XY大学", "203.0.113.7", "10.0.0.53", kOk));
}

// The UTC text of local noon `daysAgo` days before today.
std::string localNoon(int daysAgo) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_mday -= daysAgo;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::time_t at = std::mktime(&tm);
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

TEST_F(SummariesTest, TheFlagWindowAndTheTriageOrderFollowTheRule) {
    // Each school one resolver; its reports as (days ago, ok or not).
    struct Case {
        std::string school;
        std::vector<std::pair<int, bool>> reports;
        collector::ResolverState state;
    };
    using S = collector::ResolverState;
    const std::vector<Case> cases = {
        {"fine", {{0, true}, {1, true}, {2, true}}, S::Fine},
        {"old-fault",
         {{7, false}, {7, false}, {8, false}, {9, false}, {9, false}, {0, true}},
         S::Fine},
        {"count-short", {{0, false}, {1, false}}, S::Watch},
        {"share-short",
         {{0, false}, {0, false}, {0, false}, {0, true}, {0, true}, {0, true}, {0, true}},
         S::Watch},
        {"edge-of-window", {{6, false}, {6, false}, {5, false}}, S::Flagged},
        {"flagged", {{0, false}, {0, false}, {1, false}, {1, false}, {2, true}}, S::Flagged},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    std::string sql = std::string(kFirstReportsTable) + "BEGIN;";
    for (const Case& c : cases)
        for (const auto& [daysAgo, ok] : c.reports)
            sql +=
                "INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
                " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body)"
                " VALUES ('" +
                localNoon(daysAgo) + "', '203.0.113.9', '" + c.school +
                "', '', '203.0.113.9', '10.0.0.53', '', '', '', '" + (ok ? kOk : kMismatch) +
                "', '{}');";
    ASSERT_EQ(sqlite3_exec(db, (sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    start("127.0.0.1:0", {"--prefix-table", prefixes});
    ASSERT_TRUE(stopCollector(process, SIGTERM, 10s).exited);

    Database d(dbPath);
    collector::SchoolPage page;
    ASSERT_TRUE(collector::querySchools(*d.layer, {}, collector::FlagRule{}, {}, 0, -1, page));
    std::vector<std::string> order;
    for (const collector::SchoolRow& row : page.rows) {
        order.push_back(row.key);
        for (const Case& c : cases)
            if (c.school == row.key) {
                EXPECT_EQ(row.state, c.state) << c.school;
            }
    }
    // Flagged first, then watched, each by its mismatches in the window, then by all of them.
    EXPECT_EQ(order, (std::vector<std::string>{"flagged", "edge-of-window", "share-short",
                                               "count-short", "old-fault", "fine"}));
    const collector::SchoolRow& old = page.rows[4];
    EXPECT_EQ(old.verdicts[1], 5);
    EXPECT_EQ(old.windowVerdicts[1], 0);
    // The same resolver seen from its own page: one row per school, each judged as its list
    // judged it.
    collector::ResolverPage resolver;
    ASSERT_TRUE(collector::queryResolver(*d.layer, "10.0.0.53", {}, collector::FlagRule{}, {},
                                         100, resolver));
    ASSERT_EQ(resolver.schools.size(), cases.size());
    EXPECT_EQ(resolver.schoolCount, static_cast<long long>(cases.size()));
    for (const collector::ResolverSchoolRow& row : resolver.schools)
        for (const Case& c : cases)
            if (c.school == row.key) {
                EXPECT_EQ(row.state, c.state) << c.school;
            }
    EXPECT_EQ(resolver.reports, 26);
    // A collector started with a wider window judges every school's window again: the old
    // fault is in it.
    CollectorProcess wider;
    startInto(wider, "127.0.0.1:0", {"--prefix-table", prefixes, "--flag-window-days", "10"});
    ASSERT_TRUE(stopCollector(wider, SIGTERM, 10s).exited);
    collector::SchoolPage widened;
    ASSERT_TRUE(collector::querySchools(*d.layer, {}, {}, {}, 0, 1, widened));
    ASSERT_EQ(widened.rows.size(), 1u);
    EXPECT_EQ(widened.rows[0].key, "old-fault");
    EXPECT_EQ(widened.rows[0].state, S::Flagged);
    // A day range narrows what is counted, not the window.
    collector::ReportFilter lastWeek;
    lastWeek.firstDay = localNoon(9).substr(0, 10);
    lastWeek.lastDay = localNoon(7).substr(0, 10);
    collector::SchoolPage ranged;
    ASSERT_TRUE(
        collector::querySchools(*d.layer, lastWeek, collector::FlagRule{}, {}, 0, -1, ranged));
    ASSERT_EQ(ranged.rows.size(), 1u);
    EXPECT_EQ(ranged.total, -1);  // a filtered list is not counted whole
    EXPECT_EQ(ranged.rows[0].key, "old-fault");
    EXPECT_EQ(ranged.rows[0].reports, 5);
    EXPECT_EQ(collector::countReports(*d.layer, lastWeek, ""), 5);
}

// write_bytes of a process, as /proc counts what it caused to be written to disk.
long long writeBytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return -1;
}

TEST_F(SummariesTest, EachReportCostsAFewTimesItsSizeInDiskWritesAtMost) {
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.path.c_str(), &fs), 0);
    if (fs.f_type == 0x01021994) GTEST_SKIP() << "the test folder is on tmpfs";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The figure depends on how many reports share a commit, and a sanitized build serves a
    // few reports per commit where the release build serves scores.
    GTEST_SKIP() << "the bytes per report depend on the batch sizes of an unsanitized build";
#endif
    start("127.0.0.1:0", {"--prefix-table", prefixes, "--submit-burst", "1000000"});
    if (writeBytes(process.pid) < 0) GTEST_SKIP() << "no write_bytes in /proc";
    // A report of a real campus machine: about 1.4 KB, most of it the routing table.
    std::string routes =
        "Routing tables\\n\\nInternet:\\nDestination        Gateway            Flags        "
        "Netif Expire\\ndefault            10.21.0.1          UGScg          en0\\n";
    for (int i = 0; i < 16; ++i)
        routes += "10.21." + std::to_string(i * 7) +
                  ".0/24      link#6             UCS      "
                  "      en0      !\\n";
    const auto report = [&](int n) {
        return body("某大学" + std::to_string(n % 3), "203.0.113." + std::to_string(n % 50),
                    "10.3.9." + std::to_string(n % 2 + 4) + ", 10.3.9.5", n % 2 ? kOk : kMismatch,
                    routes);
    };
    const std::size_t size = report(1).size();
    ASSERT_GT(size, 1200u);
    postMany(base(), 4, 200, report);  // the file and its tables grown to their working size
    std::this_thread::sleep_for(2500ms);
    const long long before = writeBytes(process.pid);
    constexpr int kReports = 3000;
    postMany(base(), 48, kReports, report);
    // The checkpoint's copies into the database count too: wait for it.
    std::this_thread::sleep_for(2500ms);
    const long long written = writeBytes(process.pid) - before;
    const double perReport = static_cast<double>(written) / kReports;
    RecordProperty("write_bytes_per_report", std::to_string(perReport));
    RecordProperty("report_bytes", std::to_string(size));
    // The goal is twice the report's size, reached once batches hold a score of reports or
    // more (bench/collector_bench.sh measures it under load). Each commit writes a few pages
    // whatever its size, and on a busy machine batches are small, so the bound here is
    // generous, and still below the seven times that storing each report twice and summing it
    // row by row cost.
    EXPECT_LT(perReport, 5.0 * static_cast<double>(size))
        << written << " bytes written for " << kReports << " reports of " << size << " bytes";
}

}  // namespace
}  // namespace collector_test
