// The staff pages end to end: a database seeded with a few schools (a resolver that steers to
// the wrong carrier, failed probes, hostile and invalid UTF-8 names), the real collector with a
// prefix table and a password file, and headless Chromium over the DevTools protocol.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "admin_queries.h"
#include "collector_fixture.h"
#include "csv_rows.h"
#include "devtools_client.h"
#include "sqlite_connection.h"
#include "staff_client.h"

namespace collector_test {
namespace {

// The name the collector gives its session cookie.
const std::string kSessionCookie = "__Host-netcheck_admin";
const std::string kPassword = "staff-password-正确";
const std::string kHostile = "<script>window.pwned=1</script>\"'&<img src=x onerror=pwned=2>";
const std::string kInvalidUTF8 = "坏\xff\xfe名";
const std::string kFormula = "=HYPERLINK(\"http://x\")";

std::string todayAt(int hour) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:00:00.000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, hour % 24);
    return text;
}

struct Seed {
    std::string school, peer, publicIP, dns, c4;
};

// A database as the collector before diagnoses left it (schema version 1), so that the
// upgrade computes every stored report's verdict.
void seedVersion1(const std::string& path, const std::vector<Seed>& seeds) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           (std::string("PRAGMA journal_mode = WAL;") + kFirstReportsTable +
                            "CREATE INDEX reports_school ON reports (school);"
                            "CREATE INDEX reports_received_at ON reports (received_at);"
                            "PRAGMA user_version = 1;")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO reports (received_at, peer, school, local_ip,"
                                 " public_ip, configured_dns, interfaces_info, routes,"
                                 " outbound_if, c4_result, raw_body) VALUES"
                                 " (?, ?, ?, '10.1.2.3', ?, ?, 'en0: 10.1.2.3',"
                                 " 'default 10.1.0.1 en0', 'en0 (10.1.2.3)', ?, '{}')",
                                 -1, &s, nullptr),
              SQLITE_OK);
    int hour = 0;
    for (const Seed& seed : seeds) {
        const std::string at = todayAt(hour++);
        const std::string* values[] = {&at,       &seed.peer, &seed.school, &seed.publicIP,
                                       &seed.dns, &seed.c4};
        for (int i = 0; i < 6; ++i)
            sqlite3_bind_text(s, i + 1, values[i]->data(), static_cast<int>(values[i]->size()),
                              SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}

std::vector<Seed> campusSeeds() {
    std::vector<Seed> seeds;
    // 第一中学 exits through 电信 but its resolver 10.0.0.53 answers with 联通.
    for (int i = 0; i < 4; ++i)
        seeds.push_back({"第一中学", "203.0.113.7", "203.0.113.7", "10.0.0.53, 10.0.0.54",
                         "221.0.0.130 (联通)"});
    for (int i = 0; i < 2; ++i)
        seeds.push_back({"第一中学", "203.0.113.8", "203.0.113.8", "10.0.0.99",
                         "218.0.0.189 (电信), 221.0.0.130 (联通)"});
    for (int i = 0; i < 3; ++i)
        seeds.push_back({"实验小学", "198.51.100.5", "198.51.100.5", "10.9.0.1",
                         "解析失败: lookup c4.netcheck.example.com on 10.9.0.1:53: i/o timeout"});
    seeds.push_back({kHostile, "198.51.100.9", "198.51.100.9", "<b>dns</b>", "221.0.0.130 (联通)"});
    // No public address: the peer is the exit.
    seeds.push_back({kInvalidUTF8, "203.0.113.50", "", "10.0.0.53", "218.0.0.189 (电信)"});
    seeds.push_back({kFormula, "192.0.2.1", "192.0.2.1", "10.0.0.1", "218.0.0.189 (电信)"});
    return seeds;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string passwordFile(const TempDir& dir) {
    const std::string path = dir.path + "/admin-password";
    const std::string command = std::string("printf '%s\\n' '") + kPassword + "' | " +
                                COLLECTOR_BINARY + " --hash-password > " + path + " && chmod 600 " +
                                path;
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

class AdminViewsTest : public CollectorTest {
  protected:
    std::string prefixes = dir.path + "/prefixes.csv";
    void SetUp() override {
        writeFile(prefixes,
                  "cidr,label\n203.0.113.0/24,电信\n198.51.100.0/24,联通\n"
                  "2001:db8::/32,移动\n");
    }
    void startViews() {
        start("127.0.0.1:0",
              {"--prefix-table", prefixes, "--admin-password-file", passwordFile(dir)});
    }
    std::string cookie() {
        const std::string form = "password=" + std::string("staff-password-%E6%AD%A3%E7%A1%AE");
        const Fetched login = fetch(base() + "/admin/login", {"Origin: " + base()}, &form);
        EXPECT_EQ(login.status, 303) << login.body;
        const std::size_t at = login.headers.find(kSessionCookie + "=");
        if (at == std::string::npos) return "";
        return login.headers.substr(at, login.headers.find(';', at) - at);
    }
};

TEST_F(AdminViewsTest, RefusesWrongPasswordsMissingAndForgedCookies) {
    seedVersion1(dbPath, campusSeeds());
    startViews();
    const std::string wrong = "password=nope";
    const Fetched refused = fetch(base() + "/admin/login", {"Origin: " + base()}, &wrong);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers.find("Set-Cookie"), std::string::npos);

    // A form posted from another site is refused before the password is looked at.
    const std::string right = "password=staff-password-%E6%AD%A3%E7%A1%AE";
    EXPECT_EQ(fetch(base() + "/admin/login", {"Origin: https://evil.example"}, &right).status, 403);
    EXPECT_EQ(fetch(base() + "/admin/login", {}, &right).status, 403);

    const std::string good = cookie();
    ASSERT_FALSE(good.empty());
    const Fetched login = fetch(base() + "/admin/login", {"Origin: " + base()}, &right);
    for (const char* attribute : {"Secure", "HttpOnly", "SameSite=Strict", "Max-Age=", "Path=/"})
        EXPECT_NE(login.headers.find(attribute), std::string::npos) << attribute;

    // The token is EXPIRES.NONCE.MAC: a later expiry or another MAC breaks the signature.
    const std::string token = good.substr(good.find('=') + 1);
    std::string later = token;
    later[0] = later[0] == '9' ? '8' : static_cast<char>(later[0] + 1);
    std::string otherMac = token;
    otherMac.back() = otherMac.back() == '0' ? '1' : '0';
    const std::vector<std::pair<std::string, std::string>> cookies = {
        {"missing", ""},
        {"forged expiry", kSessionCookie + "=" + later},
        {"forged mac", kSessionCookie + "=" + otherMac},
        {"made up", kSessionCookie + "=4102444800.00.00"},
    };
    for (const auto& [what, value] : cookies) {
        for (const char* path : {"/admin/", "/admin/schools.csv", "/admin/report?id=1"}) {
            const Fetched page =
                fetch(base() + path, value.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"Cookie: " + value});
            EXPECT_EQ(page.status, 303) << what << " " << path;
            EXPECT_NE(page.headers.find("Location: /admin/login"), std::string::npos) << what;
            EXPECT_EQ(page.body.find("第一中学"), std::string::npos) << what;
        }
    }
    const Fetched ok = fetch(base() + "/admin/", {"Cookie: " + good});
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("第一中学"), std::string::npos);
    for (const char* header : {"Content-Security-Policy: default-src 'none'",
                               "frame-ancestors 'none'", "X-Content-Type-Options: nosniff"})
        EXPECT_NE(ok.headers.find(header), std::string::npos) << header;
    EXPECT_EQ(ok.headers.find("script-src"), std::string::npos);
}

TEST_F(AdminViewsTest, TakesTheLoginFormOnlyFromItsOwnPagesByOrigin) {
    startViews();
    const std::string right = "password=staff-password-%E6%AD%A3%E7%A1%AE";
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        long status;
    };
    // Our pages send no Referer: a browser posts their form with Origin "null" and
    // Sec-Fetch-Site "same-origin", which no page can set.
    const std::vector<Case> cases = {
        {"own origin", {"Origin: " + base()}, 303},
        {"own page under no-referrer", {"Origin: null", "Sec-Fetch-Site: same-origin"}, 303},
        {"another site", {"Origin: https://evil.example"}, 403},
        {"another port", {"Origin: https://127.0.0.1:1"}, 403},
        {"plain HTTP origin", {"Origin: http://127.0.0.1:" + std::to_string(port)}, 403},
        {"opaque origin alone", {"Origin: null"}, 403},
        {"opaque origin from another site", {"Origin: null", "Sec-Fetch-Site: cross-site"}, 403},
        {"opaque origin from a sibling host", {"Origin: null", "Sec-Fetch-Site: same-site"}, 403},
        {"opaque origin typed in", {"Origin: null", "Sec-Fetch-Site: none"}, 403},
        {"a Referer of ours but no Origin", {"Referer: " + base() + "/admin/login"}, 403},
        {"site header without Origin", {"Sec-Fetch-Site: same-origin"}, 403},
        {"neither", {}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetched reply = fetch(base() + "/admin/login", c.headers, &right);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.headers.find("Set-Cookie") != std::string::npos, c.status == 303);
    }
}

TEST_F(AdminViewsTest, LimitsFailedLoginsPerPeer) {
    startViews();
    const std::string wrong = "password=nope";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fetch(base() + "/admin/login", {"Origin: " + base()}, &wrong).status, 403);
    // Even the right password is refused now, from this address.
    const std::string right = "password=staff-password-%E6%AD%A3%E7%A1%AE";
    EXPECT_EQ(fetch(base() + "/admin/login", {"Origin: " + base()}, &right).status, 429);
}

TEST_F(CollectorTest, AdminPagesAreOffWithoutAPasswordFile) {
    start();
    Client client(base());
    EXPECT_EQ(client.request("/admin/").status, 404);
    EXPECT_EQ(client.request("/admin/login").status, 404);
}

TEST_F(AdminViewsTest, ANewPrefixTableRecomputesTheVerdictsOnStart) {
    seedVersion1(dbPath, campusSeeds());
    startViews();
    ASSERT_TRUE(stopCollector(process, SIGTERM, 10s).exited);
    const auto verdicts = [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT group_concat(CASE verdict WHEN 0 THEN 'ok' WHEN 1 THEN"
                           " 'mismatch' WHEN 2 THEN 'failed' ELSE 'unknown' END, ' ') FROM"
                           " (SELECT f.verdict FROM reports r JOIN report_facts f ON f.id = r.id"
                           " WHERE r.school = '第一中学' ORDER BY r.id)",
                           -1, &s, nullptr);
        std::string out;
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    };
    EXPECT_EQ(verdicts(), "mismatch mismatch mismatch mismatch ok ok");
    // The campus learns its exit is 联通 after all: longest prefix wins for .7 only.
    writeFile(prefixes, "203.0.113.0/24,电信\n203.0.113.7/32,联通\n");
    CollectorProcess again;
    startInto(again, "127.0.0.1:0", {"--prefix-table", prefixes});
    ASSERT_TRUE(stopCollector(again, SIGTERM, 10s).exited);
    EXPECT_EQ(verdicts(), "ok ok ok ok ok ok");
    CollectorProcess without;
    startInto(without);
    ASSERT_TRUE(stopCollector(without, SIGTERM, 10s).exited);
    EXPECT_EQ(verdicts(), "unknown unknown unknown unknown unknown unknown");
}

TEST_F(AdminViewsTest, StaffReadTheDiagnosisInABrowser) {
    seedVersion1(dbPath, campusSeeds());
    startViews();
    // One more report through the service: the writer diagnoses it on arrival.
    Client client(base());
    const std::string body =
        R"j({"school":"第一中学","local_ip":"10.1.2.3","public_ip":"203.0.113.7",)j"
        R"j("configured_dns":"10.0.0.53","interfaces_info":"en0: 10.1.2.3","routes":"",)j"
        R"j("outbound_if":"en0 (10.1.2.3)","c4_result":"221.0.0.130 (联通)"})j";
    ASSERT_EQ(client.post("/api/client_submit", body).status, 200);

    Browser browser;
    std::string why;
    if (!startBrowser(browser, why)) GTEST_SKIP() << why;
    devtools(browser, "Page.enable");
    ASSERT_FALSE(devtools(browser, "Page.navigate", {{"url", base() + "/admin/"}}).is_null());
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#password')"))
        << evaluate(browser, "location.href");

    // A wrong password first: the form comes back with the error and no session.
    evaluate(browser,
             "document.querySelector('#password').value = 'wrong'; "
             "document.querySelector('form.login').submit(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#error')"));
    EXPECT_EQ(evaluate(browser, "document.cookie"), "");

    evaluate(browser,
             "document.querySelector('#password').value = " + nlohmann::json(kPassword).dump() +
                 "; document.querySelector('form.login').submit(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#schools')"))
        << evaluate(browser, "document.body.innerText");
    EXPECT_EQ(evaluate(browser, "location.pathname"), "/admin/");
    // HttpOnly: the page's scripts cannot read the session.
    EXPECT_EQ(evaluate(browser, "document.cookie"), "");

    // The schools table as the browser laid it out: name -> its cells.
    const nlohmann::json table =
        evaluate(browser,
                 "Object.fromEntries([...document.querySelectorAll('#schools tbody tr')].map(r => "
                 "[r.cells[0].innerText, [...r.cells].map(c => c.innerText)]))");
    ASSERT_TRUE(table.is_object()) << table;
    EXPECT_EQ(table.size(), 5u);
    ASSERT_TRUE(table.contains("第一中学"));
    // Name, state, window reports and mismatches, reports, last, four shares, exits.
    EXPECT_EQ(table["第一中学"][1], "需修正");
    EXPECT_EQ(table["第一中学"][4], "7");
    EXPECT_EQ(table["第一中学"][6], "28.6%");   // ok: 2 of 7
    EXPECT_EQ(table["第一中学"][7], "71.4%");   // mismatch: 5 of 7
    EXPECT_EQ(table["第一中学"][10], "2");      // two exit addresses
    EXPECT_EQ(table["实验小学"][8], "100.0%");  // failed
    EXPECT_EQ(table[kInvalidUTF8.substr(0, 3) + "\xEF\xBF\xBD\xEF\xBF\xBD名"][6], "100.0%");
    // Hostile names are text: no script ran, no element came from them.
    ASSERT_TRUE(table.contains(kHostile));
    EXPECT_EQ(evaluate(browser, "typeof window.pwned"), "undefined");
    EXPECT_EQ(evaluate(browser, "document.querySelectorAll('script, img').length"), 0);
    EXPECT_EQ(evaluate(browser, "document.querySelectorAll('svg rect').length"), 4);

    // Sorting by a column through the query string.
    evaluate(browser, "document.querySelector('th[data-key=reports] a').click(); true");
    ASSERT_TRUE(waitFor(browser, "location.search.includes('sort=reports')"));
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#schools')"));
    EXPECT_EQ(evaluate(browser, "document.querySelector('#schools tbody tr').cells[0].innerText"),
              "第一中学");

    const nlohmann::json png = devtools(browser, "Page.captureScreenshot", {{"format", "png"}});
    if (png.contains("data")) {
        const std::string data = png["data"];
        std::string bytes(data.size(), '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
        ASSERT_GT(n, 8);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        writeFile(SCREENSHOT_PATH, bytes.substr(0, static_cast<std::size_t>(n)));
    }

    // The CSV as the browser downloads it with its session, parsed back.
    const std::string downloads = dir.path + "/downloads";
    std::filesystem::create_directories(downloads);
    ASSERT_FALSE(devtools(browser, "Browser.setDownloadBehavior",
                          {{"behavior", "allow"}, {"downloadPath", downloads}})
                     .is_null());
    evaluate(browser, "document.querySelector('a[href^=\"/admin/schools.csv\"]').click(); true");
    std::string csv;
    for (int i = 0; i < 200 && csv.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        if (std::filesystem::exists(downloads + "/schools.csv"))
            csv = readFile(downloads + "/schools.csv");
    }
    ASSERT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
    const auto rows = parseCSV(csv.substr(3));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0][0], "学校");
    bool sawHostile = false, sawFormula = false;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 10u);
        sawHostile = sawHostile || row[0] == kHostile;
        sawFormula = sawFormula || row[0] == "'" + kFormula;
        if (row[0] == "第一中学") {
            EXPECT_EQ(row[4], "71.4%");
        }
    }
    EXPECT_TRUE(sawHostile);
    EXPECT_TRUE(sawFormula);

    // Follow the school: the name-server table names the resolver to fix.
    evaluate(browser,
             "[...document.querySelectorAll('#schools a')].find(a => a.innerText === "
             "'第一中学').click(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#dns')"));
    const nlohmann::json dns = evaluate(
        browser,
        "[...document.querySelectorAll('#dns tbody tr')].map(r => ({cells: [...r.cells].map(c "
        "=> c.innerText), fix: r.classList.contains('fix')}))");
    ASSERT_EQ(dns.size(), 2u) << dns;
    EXPECT_EQ(dns[0]["cells"][0], "10.0.0.53");
    EXPECT_EQ(dns[0]["cells"][1], "需修正");
    EXPECT_EQ(dns[0]["cells"][5], "5");
    EXPECT_EQ(dns[0]["cells"][7], "5");  // mismatches
    EXPECT_EQ(dns[0]["fix"], true);
    EXPECT_EQ(dns[1]["cells"][0], "10.0.0.99");
    EXPECT_EQ(dns[1]["fix"], false);
    EXPECT_EQ(evaluate(browser, "document.querySelectorAll('#reports tbody tr').length"), 7);
    EXPECT_EQ(evaluate(browser, "document.querySelector('#reports tbody tr').cells[1].innerText"),
              "203.0.113.7 (电信)");

    // One report: every field, the routing table preformatted.
    evaluate(browser, "document.querySelector('#reports tbody a').click(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#routes')"));
    EXPECT_NE(evaluate(browser, "document.querySelector('#raw').innerText")
                  .get<std::string>()
                  .find("221.0.0.130"),
              std::string::npos);

    // The hostile school's own page.
    evaluate(browser, "location.href = '/admin/'; true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#schools')"));
    evaluate(browser, "[...document.querySelectorAll('#schools a')].find(a => a.innerText === " +
                          nlohmann::json(kHostile).dump() + ").click(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#dns')"));
    EXPECT_EQ(evaluate(browser, "document.querySelector('h1').innerText"), kHostile);
    EXPECT_EQ(evaluate(browser, "document.querySelector('#dns tbody td').innerText"), "<b>dns</b>");
    EXPECT_EQ(evaluate(browser, "typeof window.pwned"), "undefined");
}

// A resident-set figure of the process from /proc ("VmHWM:" the peak, "VmRSS:" now) in KiB,
// or -1.
long memoryKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        long value = 0;
        if (word == key && status >> value) return value;
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A database as the current collector leaves it, then filled straight with SQLite: one school
// of 1,000 reports whose outbound interface is 1 MiB (the newest 60 also with a 1 MiB name
// server list, the newest of all with every field 1 MiB), and 55 schools with 1 MiB names.
// Each long value repeats U+202E, "<", a CJK character and "'": over three times its size as
// HTML, were it written whole.
void fillWithHugeFields(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string day = todayAt(1);
    const std::string insert =
        "INSERT INTO reports (received_at, peer, school, local_ip, public_ip, configured_dns,"
        " interfaces_info, routes, outbound_if, c4_result, raw_body) ";
    const std::string sql =
        "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; BEGIN;"
        "CREATE TEMP TABLE big AS SELECT"
        " replace(hex(zeroblob(131072)), '00', char(0x202E) || '<中''') AS v;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) " +
        insert + "SELECT '" + day +
        "', '203.0.113.7', '大字段学校', '10.1.2.3', '203.0.113.7',"
        " CASE WHEN i > 940 THEN i || (SELECT v FROM big)"
        "  ELSE '10.0.' || (i / 256) || '.' || (i % 256) END,"
        " 'en0: 10.1.2.3', 'default 10.1.0.1 en0', i || (SELECT v FROM big),"
        " '221.0.0.130 (联通)', '{}' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 55) " +
        insert + "SELECT '" + day +
        "', '198.51.100.5', i || (SELECT v FROM big), '10.1.2.3', '198.51.100.5', '10.9.0.1',"
        " 'en0: 10.1.2.3', '', 'en0 (10.1.2.3)', '221.0.0.130 (联通)', '{}' FROM n;" +
        insert + "SELECT '" + day + "', v, '大字段学校', v, v, v, v, v, v, v, v FROM big;" +
        // Rows written behind the collector's back: it computes their verdicts and summaries
        // at its next start, as after a change of prefix table.
        "DELETE FROM store_state;"
        "COMMIT;";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

const std::string kBigSchool = "/admin/school?name=%E5%A4%A7%E5%AD%97%E6%AE%B5%E5%AD%A6%E6%A0%A1";

TEST_F(AdminViewsTest, PagesStaySmallWhateverTheFieldsHold) {
    startViews();  // the current schema, empty
    ASSERT_TRUE(stopCollector(process, SIGTERM, 10s).exited);
    fillWithHugeFields(dbPath);
    // A gigabyte of rows to read back at start, each report's facts computed from them: more
    // than a minute under the sanitizers on a busy machine.
    listenWait = 300s;
    CollectorProcess views;
    // Twenty readers of pages over a gigabyte take their time under the sanitizers on a busy
    // machine; what is measured is the pages' size, so the page time limit is set out of the way.
    startInto(views, "127.0.0.1:0",
              {"--prefix-table", prefixes, "--admin-password-file", dir.path + "/admin-password",
               "--page-timeout", "300"});
    const std::string session = cookie();
    ASSERT_FALSE(session.empty());
    // Pages over a gigabyte, twenty at once, take minutes under the sanitizers on a busy machine.
    const auto get = [&](const std::string& path) {
        return fetch(base() + path, {"Cookie: " + session}, nullptr, 300);
    };
    constexpr std::size_t kMaxPage = 2 << 20;

    // The overview: long names are cut, marked, and linked through a report of theirs.
    const Fetched overview = get("/admin/");
    ASSERT_EQ(overview.status, 200);
    EXPECT_LT(overview.body.size(), kMaxPage);
    std::smatch link;
    ASSERT_TRUE(std::regex_search(
        overview.body, link, std::regex("href=\"/admin/school\\?report=([0-9]+)\">[0-9]+&lt;")))
        << overview.body.substr(0, 4000);
    const std::string longSchool = "/admin/school?report=" + link[1].str();
    EXPECT_NE(overview.body.find("<span class=\"cut\">…</span></a>"), std::string::npos);
    const Fetched second = get("/admin/?page=2");
    EXPECT_EQ(second.status, 200);
    EXPECT_LT(second.body.size(), kMaxPage);
    const Fetched longName = get(longSchool);
    EXPECT_EQ(longName.status, 200);
    EXPECT_LT(longName.body.size(), kMaxPage);
    EXPECT_TRUE(std::regex_search(longName.body, std::regex("<h1>[0-9]+&lt;U\\+202E&gt;&lt;中")));
    EXPECT_NE(longName.body.find("school-reports.csv?report=" + link[1].str()), std::string::npos);

    // The school page: every cell cut with a mark that links to its report; fifty of its
    // thousand name servers listed, the rest in the CSV.
    const Fetched school = get(kBigSchool);
    ASSERT_EQ(school.status, 200);
    EXPECT_LT(school.body.size(), kMaxPage);
    EXPECT_NE(school.body.find("<a class=\"cut\" href=\"/admin/report?id="), std::string::npos);
    EXPECT_NE(school.body.find("id=\"dns-more\">共 1000 个"), std::string::npos);
    std::smatch newest;
    ASSERT_TRUE(
        std::regex_search(school.body, newest, std::regex("href=\"/admin/report\\?id=([0-9]+)\"")));
    const std::string id = newest[1].str();

    // The newest report, every field 1 MiB: cut, with the raw body a link away.
    const Fetched report = get("/admin/report?id=" + id);
    ASSERT_EQ(report.status, 200);
    EXPECT_LT(report.body.size(), kMaxPage);
    EXPECT_NE(report.body.find("<a class=\"cut\" href=\"/admin/report-raw?id=" + id),
              std::string::npos);
    const Fetched raw = get("/admin/report-raw?id=" + id);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body.size(), std::size_t{1} << 20);  // whole, as stored
    EXPECT_EQ(raw.body.substr(0, 8), "\u202E<中'");
    EXPECT_NE(raw.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(raw.headers.find("Content-Disposition: inline"), std::string::npos);
    EXPECT_NE(raw.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    // The report's CSV keeps every value whole: nine fields, the raw body and the first name
    // server, each 1 MiB.
    const Fetched csv = get("/admin/report.csv?id=" + id);
    EXPECT_EQ(csv.status, 200);
    EXPECT_GT(csv.body.size(), std::size_t{10} << 20);

    // Twenty staff reading at once: the collector's memory stays small.
    const long idle = memoryKiB(views.pid, "VmRSS:");
    ASSERT_GT(idle, 0);
    const std::vector<std::string> pages = {"/admin/", kBigSchool, kBigSchool + "&page=2",
                                            "/admin/report?id=" + id, longSchool};
    std::atomic<std::size_t> largest{0}, failed{0};
    std::atomic<long> lastFailure{0};  // a failed page's status (0: no answer in time)
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < 20; ++c) {
        clients.emplace_back([&, c] {
            for (std::size_t k = 0; k < 2; ++k) {
                const Fetched page = get(pages[(k + c) % pages.size()]);
                if (page.status != 200) lastFailure = page.status;
                if (page.status != 200) ++failed;
                std::size_t seen = largest;
                while (page.body.size() > seen &&
                       !largest.compare_exchange_weak(seen, page.body.size())) {
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(failed, 0u) << "a failed page's status: " << lastFailure;
    EXPECT_LT(largest, kMaxPage);
    const long peak = memoryKiB(views.pid, "VmHWM:");
    RecordProperty("largest_page_bytes", std::to_string(largest.load()));
    RecordProperty("peak_rss_kib", std::to_string(peak));
    // The goal is 300 MiB in all; under the sanitizers their shadow memory comes on top, so
    // only the growth is bounded there, and AddressSanitizer's quarantine keeps up to 256 MiB of
    // freed blocks resident besides.
    if (!kSanitized) {
        EXPECT_LT(peak, 300 * 1024) << "idle " << idle << " KiB";
    }
    const long growthBound = (kSanitized ? 512 : 256) * 1024;
    EXPECT_LT(peak - idle, growthBound) << "idle " << idle << " KiB";
}

TEST_F(AdminViewsTest, ABrowserShowsBidiControlsInNamesAsEscapes) {
    seedVersion1(dbPath, {{"\u202Ecba学校\u202C", "203.0.113.7", "203.0.113.7", "10.0.0.53\u200B",
                           "218.0.0.189 (电信)"}});
    startViews();
    Browser browser;
    std::string why;
    if (!startBrowser(browser, why)) GTEST_SKIP() << why;
    devtools(browser, "Page.enable");
    ASSERT_FALSE(devtools(browser, "Page.navigate", {{"url", base() + "/admin/login"}}).is_null());
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#password')"));
    evaluate(browser,
             "document.querySelector('#password').value = " + nlohmann::json(kPassword).dump() +
                 "; document.querySelector('form.login').submit(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#schools')"));
    EXPECT_EQ(evaluate(browser, "document.querySelector('#schools tbody a').innerText"),
              "<U+202E>cba学校<U+202C>");
    evaluate(browser, "document.querySelector('#schools tbody a').click(); true");
    ASSERT_TRUE(waitFor(browser, "document.querySelector('#dns')"));
    EXPECT_EQ(evaluate(browser, "document.querySelector('h1').innerText"),
              "<U+202E>cba学校<U+202C>");
    EXPECT_EQ(evaluate(browser, "document.querySelector('#dns tbody td').innerText"),
              "10.0.0.53<U+200B>");
    // Not one control reached what the page shows, its title included.
    EXPECT_EQ(evaluate(browser,
                       "/[\\u202A-\\u202E\\u2066-\\u2069\\u200B-\\u200F\\uFEFF]/"
                       ".test(document.title + document.body.innerText)"),
              false);
}

TEST_F(AdminViewsTest, APageWhoseQueriesRunPastTheTimeLimitAnswers503AndFreesItsReader) {
    seedVersion1(dbPath, campusSeeds());
    start("127.0.0.1:0", {"--prefix-table", prefixes, "--admin-password-file", passwordFile(dir),
                          "--page-timeout", "1"});
    const std::string session = cookie();
    ASSERT_EQ(fetch(base() + "/admin/", {"Cookie: " + session}).status, 200);
    // A summary that takes for ever to read, as a huge table or a staff-made view would.
    sqlite3* staff = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &staff), SQLITE_OK);
    sqlite3_busy_timeout(staff, 5000);
    ASSERT_EQ(sqlite3_exec(staff,
                           "DROP TABLE school_totals; CREATE VIEW school_totals AS"
                           " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                           " WHERE i < 100000000000) SELECT 1 AS group_id, '' AS display_order,"
                           " '' AS last_at, 0 AS ok, 0 AS mismatch, 0 AS failed, 0 AS unknown,"
                           " 0 AS newest_id, 0 AS names, 0 AS exits, 0 AS w_ok, 0 AS w_mismatch,"
                           " 0 AS w_failed, 0 AS w_unknown, 0 AS flagged, 0 AS state, 0 AS state_rank,"
                           " 0 AS reports, 0 AS ok_share, 0 AS mismatch_share, 0 AS failed_share,"
                           " 0 AS unknown_share, 0 AS triage FROM n WHERE i < 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(staff);
    // More slow pages at once than there are readers: each is cut off in time.
    std::vector<std::thread> fetches;
    std::vector<Fetched> slow(3);
    std::vector<double> took(3);
    for (std::size_t i = 0; i < slow.size(); ++i) {
        fetches.emplace_back([&, i] {
            const auto begun = std::chrono::steady_clock::now();
            slow[i] = fetch(base() + "/admin/", {"Cookie: " + session});
            took[i] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        });
    }
    for (std::thread& f : fetches) f.join();
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_EQ(slow[i].status, 503) << slow[i].body;
        EXPECT_NE(slow[i].headers.find("Retry-After"), std::string::npos) << slow[i].headers;
        EXPECT_LT(took[i], 8.0);
    }
    // The readers are free again for pages that do not touch the slow table.
    EXPECT_EQ(fetch(base() + "/admin/report?id=1", {"Cookie: " + session}).status, 200);
}

}  // namespace
}  // namespace collector_test

namespace collector_test {
namespace {

// More schools than one block of schools.csv: each block goes on from where the one before
// ended, so every school comes once, in the order of the list, for a text and a number sort.
TEST_F(AdminViewsTest, SchoolsCsvStreamsEverySchoolOnceAcrossItsBlocks) {
    std::vector<Seed> seeds;
    for (int i = 0; i < 1300; ++i)
        for (int r = 0; r <= i % 3; ++r)
            seeds.push_back({"学校 " + std::to_string(i), "203.0.113.7", "203.0.113.7", "10.0.0.53",
                             r % 2 ? "221.0.0.130 (联通)" : "218.0.0.189 (电信)"});
    seedVersion1(dbPath, seeds);
    startViews();
    const std::string session = cookie();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    collector::SqliteConnection db{collector::Database(raw)};
    for (const char* sort : {"school", "reports", "mismatch"}) {
        const Fetched csv =
            fetch(base() + "/admin/schools.csv?sort=" + sort, {"Cookie: " + session});
        ASSERT_EQ(csv.status, 200) << csv.body;
        const auto rows = parseCSV(csv.body);
        std::vector<std::string> keys;
        for (std::size_t i = 1; i < rows.size(); ++i)
            if (rows[i].size() == 10) keys.push_back(rows[i][9]);
        collector::SchoolPage all;
        ASSERT_TRUE(collector::querySchools(db, {}, collector::FlagRule{},
                                            collector::schoolSortOf(sort, ""), 0, -1, all));
        std::vector<std::string> listed;
        for (const collector::SchoolRow& s : all.rows) listed.push_back(s.key);
        EXPECT_EQ(keys.size(), 1300u) << sort;
        EXPECT_EQ(keys, listed) << sort;
    }
}

}  // namespace
}  // namespace collector_test
