// The staff pages as staff use them to find things and decide what to fix: reports posted
// through the service to the real collector (a prefix table, a list of public resolvers, the
// time zone Asia/Shanghai), read with libcurl over HTTPS and in headless Chromium at a phone's
// and a desktop's width.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "collector_fixture.h"
#include "devtools_client.h"
#include "staff_client.h"

namespace collector_test {
namespace {

const std::string kPassword = "staff-password-页面";
const std::string kPasswordForm = "password=staff-password-%E9%A1%B5%E9%9D%A2";
const std::string kCookieName = "__Host-netcheck_admin";
// A field with no place to break a line: on a phone it must wrap or scroll in its own box.
const std::string kUnbroken(400, '7');

std::string encode(const std::string& text) {
    CURL* curl = curl_easy_init();
    char* e = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string out = e;
    curl_free(e);
    curl_easy_cleanup(curl);
    return out;
}

std::string decode(const std::string& text) {
    CURL* curl = curl_easy_init();
    int n = 0;
    char* d = curl_easy_unescape(curl, text.data(), static_cast<int>(text.size()), &n);
    std::string out(d, static_cast<std::size_t>(n));
    curl_free(d);
    curl_easy_cleanup(curl);
    return out;
}

// A local day in Asia/Shanghai (UTC+8, no summer time), days from today.
std::string shanghaiDay(int days) {
    const std::time_t t = std::time(nullptr) + 8 * 3600 + days * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
    return out;
}

struct Posted {
    std::string school, exit, dns, c4;
    int copies;
};

// The campus: 第一中学's resolver 10.0.0.53 sends students to 联通 although they leave through
// 电信 (flagged); 第二中学 shares that resolver with one mismatch among its reports (to watch);
// 实验小学's resolver times out (no answer); 公共中学's students set Google's resolver by hand; XY大学 is sent
// under two spellings that group as one school.
const std::vector<Posted> kCampus = {
    {"第一中学", "203.0.113.7", "10.0.0.53, 10.0.0.54", "221.0.0.130 (联通)", 4},
    {"第一中学", "203.0.113.8", "10.0.0.99", "218.0.0.189 (电信)", 2},
    {"第二中学", "203.0.113.20", "10.0.0.53", "221.0.0.130 (联通)", 1},
    {"第二中学", "203.0.113.20", "10.0.0.53", "218.0.0.189 (电信)", 2},
    {"实验小学", "198.51.100.5", "10.9.0.1",
     "解析失败: lookup t.example on 10.9.0.1:53: i/o timeout", 3},
    {"公共中学", "192.0.2.5", "8.8.8.8", "221.0.0.130 (联通)", 3},
    {"XY大学", "203.0.113.30", "10.0.0.99", "218.0.0.189 (电信)", 1},
    {"ｘｙ大学 ", "203.0.113.31", "10.0.0.99", "218.0.0.189 (电信)", 1},
};

std::string reportJSON(const Posted& p) {
    return nlohmann::json{{"school", p.school},
                          {"local_ip", "10.1.2.3"},
                          {"public_ip", p.exit},
                          {"configured_dns", p.dns},
                          {"interfaces_info", "以太网: 10.1.2.3"},
                          {"routes", "默认 10.1.0.1 以太网"},
                          {"outbound_if", "以太网 (10.1.2.3)"},
                          {"c4_result", p.c4}}
        .dump();
}

class AdminPagesTest : public CollectorTest {
  protected:
    std::string prefixes = dir.path + "/prefixes.csv";
    std::string resolvers = dir.path + "/public-resolvers.csv";
    std::string session;

    void SetUp() override {
        std::ofstream(prefixes) << "cidr,label\n203.0.113.0/24,电信\n198.51.100.0/24,联通\n"
                                   "192.0.2.0/24,移动\n";
        std::ofstream(resolvers) << "address,name\n8.8.8.8,Google Public DNS\n";
    }

    void startPages(const std::vector<std::string>& extra = {}) {
        const std::string password = dir.path + "/admin-password";
        const std::string command = "printf '%s\\n' '" + kPassword + "' | " + COLLECTOR_BINARY +
                                    " --hash-password > " + password + " && chmod 600 " + password;
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::vector<std::string> args = {"--prefix-table", prefixes,     "--admin-password-file",
                                         password,         "--timezone", "Asia/Shanghai"};
        args.insert(args.end(), extra.begin(), extra.end());
        start("127.0.0.1:0", args);
        Client client(base());
        for (const Posted& p : kCampus)
            for (int i = 0; i < p.copies; ++i)
                ASSERT_EQ(client.post("/api/client_submit", reportJSON(p)).status, 200);
        ASSERT_EQ(client
                      .post("/api/client_submit",
                            reportJSON({kUnbroken, "203.0.113.9", kUnbroken, kUnbroken, 1}))
                      .status,
                  200);
        const Fetched login = fetch(base() + "/admin/login", {"Origin: " + base()}, &kPasswordForm);
        ASSERT_EQ(login.status, 303) << login.body;
        const std::size_t at = login.headers.find(kCookieName + "=");
        ASSERT_NE(at, std::string::npos);
        session = login.headers.substr(at, login.headers.find(';', at) - at);
    }

    Fetched get(const std::string& path) { return fetch(base() + path, {"Cookie: " + session}); }
};

// Opens path and waits until the new document has loaded.
bool open(Browser& browser, const std::string& url) {
    evaluate(browser, "window.leaving = true");
    devtools(browser, "Page.navigate", {{"url", url}});
    return waitFor(browser, "!window.leaving && document.readyState === 'complete'");
}

// Logs in through the form, as staff do.
bool logIn(Browser& browser, const std::string& base) {
    if (!open(browser, base + "/admin/login") ||
        !waitFor(browser, "document.querySelector('#password')"))
        return false;
    evaluate(browser,
             "document.querySelector('#password').value = " + nlohmann::json(kPassword).dump() +
                 "; window.leaving = true; document.querySelector('form.login').submit()");
    return waitFor(browser, "!window.leaving && document.querySelector('#schools')");
}

// The schools a list names, by the group key in their links, in page order.
std::vector<std::string> schoolKeys(const std::string& html, const std::string& tableId) {
    std::vector<std::string> keys;
    const std::size_t start = html.find("<table id=\"" + tableId + "\"");
    if (start == std::string::npos) return keys;
    const std::string table = html.substr(start, html.find("</table>", start) - start);
    const std::regex link("<td class=\"name\"[^>]*><a href=\"/admin/school\\?name=([^\"&]*)\"");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), link);
         it != std::sregex_iterator(); ++it)
        keys.push_back(decode((*it)[1].str()));
    return keys;
}

std::set<std::string> asSet(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

TEST_F(AdminPagesTest, FiltersInTheQueryStringNarrowEveryList) {
    startPages();
    const std::string today = shanghaiDay(0);
    const std::set<std::string> all = {"第一中学", "第二中学", "实验小学",
                                       "公共中学", "xy大学",   kUnbroken};
    struct Case {
        std::string query;
        long status;
        std::set<std::string> schools;
    };
    const std::vector<Case> cases = {
        {"", 200, all},
        {"q=" + encode("一中"), 200, {"第一中学"}},
        // Searched in the normal form: full-width and upper case find the same school.
        {"q=" + encode("ＸＹ"), 200, {"xy大学"}},
        {"q=xy", 200, {"xy大学"}},
        {"q=" + encode("没有"), 200, {}},
        {"verdict=failed", 200, {"实验小学", kUnbroken}},
        {"verdict=mismatch", 200, {"第一中学", "第二中学", "公共中学"}},
        {"carrier=" + encode("联通"), 200, {"实验小学"}},
        {"carrier=" + encode("移动") + "&verdict=mismatch", 200, {"公共中学"}},
        {"carrier=" + encode("移动") + "&verdict=ok", 200, {}},
        {"from=" + today + "&to=" + today, 200, all},
        {"from=" + shanghaiDay(-3) + "&to=" + shanghaiDay(-1), 200, {}},
        {"from=" + shanghaiDay(1), 200, {}},
        {"to=" + shanghaiDay(-1), 200, {}},
        {"q=" + encode("中学") + "&verdict=ok&from=" + today, 200, {"第一中学", "第二中学"}},
        // A page past the end shows the last one there is.
        {"page=99", 200, all},
        {"from=2026-13-01", 400, {}},
        {"to=yesterday", 400, {}},
        {"verdict=bogus", 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Fetched page = get("/admin/?" + c.query);
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(asSet(schoolKeys(page.body, "schools")), c.schools);
        EXPECT_EQ(page.body.find("id=\"filter-error\"") != std::string::npos, c.status == 400);
        // The form shows what is filtered, so the shared address reads the same.
        EXPECT_NE(page.body.find("<form class=\"filters\" method=\"get\" action=\"/admin/\">"),
                  std::string::npos);
    }
    EXPECT_NE(get("/admin/?page=99").body.find("第 1 / 1 页"), std::string::npos);
    EXPECT_NE(get("/admin/?verdict=failed").body.find("<option value=\"failed\" selected"),
              std::string::npos);

    // The resolver page lists the schools that used the address, under the same filters.
    const std::vector<Case> resolver = {
        {"address=10.0.0.53", 200, {"第一中学", "第二中学"}},
        {"address=10.0.0.53&q=" + encode("二"), 200, {"第二中学"}},
        {"address=10.0.0.53&carrier=" + encode("联通"), 200, {}},
        {"address=10.0.0.99", 200, {"第一中学", "xy大学"}},
        {"address=10.0.0.53&verdict=nope", 400, {}},
    };
    for (const Case& c : resolver) {
        SCOPED_TRACE(c.query);
        const Fetched page = get("/admin/resolver?" + c.query);
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(asSet(schoolKeys(page.body, "resolver-schools")), c.schools);
    }
    EXPECT_EQ(get("/admin/resolver?address=10.255.0.1").status, 404);

    // A school's reports under a verdict filter, and its page number kept in range.
    const auto reportRows = [](const std::string& html) {
        const std::size_t start = html.find("<table id=\"reports\"");
        // No reports: a sentence says so in place of the table.
        if (start == std::string::npos)
            return html.find("id=\"no-reports\">没有符合筛选条件的报告。") != std::string::npos
                       ? 0
                       : std::string::npos;
        const std::string table = html.substr(start, html.find("</table>", start) - start);
        const std::string row = "<tr><td class=\"time\">";
        std::size_t rows = 0;
        for (std::size_t at = table.find(row); at != std::string::npos;
             at = table.find(row, at + 1))
            ++rows;
        return rows;
    };
    const std::string first = "/admin/school?name=" + encode("第一中学");
    EXPECT_EQ(reportRows(get(first).body), 6u);
    EXPECT_EQ(reportRows(get(first + "&verdict=ok").body), 2u);
    EXPECT_EQ(reportRows(get(first + "&verdict=failed").body), 0u);
    EXPECT_EQ(reportRows(get(first + "&verdict=mismatch&page=40").body), 4u);
    EXPECT_EQ(get(first + "&from=2026-02-30").status, 400);
    // A failure's cause narrows the reports to the failed ones of that cause.
    const std::string failing = "/admin/school?name=" + encode("实验小学");
    EXPECT_EQ(reportRows(get(failing + "&cause=timeout").body), 3u);
    EXPECT_EQ(reportRows(get(failing + "&cause=servfail").body), 0u);
    EXPECT_EQ(reportRows(get(first + "&cause=timeout").body), 0u);
    EXPECT_EQ(get(failing + "&cause=SERVFAIL").status, 400);
}

// By name, Chinese names go by their pinyin (di-er, di-yi, gong, shi), after digits and before
// Latin letters, as Chinese collation orders them; by code point 公 and 实 would come before 第.
TEST_F(AdminPagesTest, SchoolsSortByPinyinAndTheSearchFindsAddressesAndReportNumbers) {
    startPages();
    const std::vector<std::string> pinyin = {kUnbroken,  "第二中学", "第一中学",
                                             "公共中学", "实验小学", "xy大学"};
    EXPECT_EQ(schoolKeys(get("/admin/?sort=school&dir=asc").body, "schools"), pinyin);
    EXPECT_EQ(schoolKeys(get("/admin/?sort=school&dir=desc").body, "schools"),
              std::vector<std::string>(pinyin.rbegin(), pinyin.rend()));

    const auto hits = [&](const std::string& q) {
        const Fetched page = get("/admin/?q=" + encode(q));
        EXPECT_EQ(page.status, 200) << q;
        const std::size_t at = page.body.find("<section class=\"hits\" id=\"search-hits\">");
        if (at == std::string::npos) return std::string();
        return page.body.substr(at, page.body.find("</section>", at) - at);
    };
    struct Case {
        std::string q;
        std::vector<std::string> shown;  // the links the hits hold
    };
    const std::vector<Case> cases = {
        {"10.0.0.53", {"href=\"/admin/resolver?address=10.0.0.53\""}},
        // An exit address names the schools behind it; 203.0.113.20 is also no resolver.
        {"203.0.113.20", {"出口地址 203.0.113.20", "name=" + encode("第二中学")}},
        {" 198.51.100.5 ", {"出口地址 198.51.100.5", "name=" + encode("实验小学")}},
        {"#3", {"href=\"/admin/report?id=3\"", "报告 #3"}},
        {"7", {"href=\"/admin/report?id=7\""}},
        {"10.255.0.1", {}},
        {"99999", {}},
        {"第一", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        const std::string found = hits(c.q);
        EXPECT_EQ(found.empty(), c.shown.empty()) << found;
        for (const std::string& s : c.shown) EXPECT_NE(found.find(s), std::string::npos) << found;
    }
    // A search that names no school says so in a sentence.
    const Fetched none = get("/admin/?q=" + encode("10.0.0.53"));
    EXPECT_NE(none.body.find("id=\"no-schools\">没有符合筛选条件的学校。"), std::string::npos);
}

TEST_F(AdminPagesTest, FlaggedResolversComeFirstWithTheRuleAndWhatToDo) {
    startPages({"--public-resolvers", resolvers});
    // Triage by default: the flagged schools first, then the one to watch.
    const Fetched overview = get("/admin/");
    ASSERT_EQ(overview.status, 200);
    const std::vector<std::string> order = schoolKeys(overview.body, "schools");
    ASSERT_GE(order.size(), 3u);
    ASSERT_GE(order.size(), 4u);
    // The wrong carrier and the resolver that never answers, then the public one the students
    // set, then the one to watch.
    EXPECT_EQ(asSet({order[0], order[1]}), (std::set<std::string>{"第一中学", "实验小学"}));
    EXPECT_EQ(order[2], "公共中学");
    EXPECT_EQ(order[3], "第二中学");
    EXPECT_NE(overview.body.find("id=\"rule\">近 7 天内错配至少 3 次"), std::string::npos);

    Browser browser;
    std::string why;
    if (!startBrowser(browser, why)) GTEST_SKIP() << why;
    devtools(browser, "Page.enable");
    ASSERT_TRUE(logIn(browser, base()));
    const auto open = [&](const std::string& path) {
        return collector_test::open(browser, base() + path);
    };
    const std::string rows =
        "[...document.querySelectorAll('#TABLE tbody tr')].map(r => [...r.cells].map(c => "
        "c.innerText))";
    const auto table = [&](const std::string& id) {
        return evaluate(browser, std::regex_replace(rows, std::regex("TABLE"), id));
    };

    // The school's campus resolver: flagged, with the window beside all time, and advice to fix
    // it; the resolver it is fine with is not.
    ASSERT_TRUE(open("/admin/school?name=" + encode("第一中学")));
    const nlohmann::json dns = table("dns");
    ASSERT_EQ(dns.size(), 2u) << dns;
    EXPECT_EQ(dns[0][0], "10.0.0.53");
    EXPECT_EQ(dns[0][1], "需修正");
    EXPECT_EQ(dns[0][4], "4");  // mismatches in the window
    EXPECT_EQ(dns[0][7], "4");  // mismatches in all
    EXPECT_NE(dns[0][10].get<std::string>().find("校园解析器"), std::string::npos);
    EXPECT_EQ(dns[1][0], "10.0.0.99");
    EXPECT_EQ(dns[1][1], "");
    EXPECT_EQ(dns[1][10], "");

    // Its address leads to the resolver page: one row per school that used it.
    evaluate(browser, "window.leaving = true; document.querySelector('#dns a.resolver').click()");
    ASSERT_TRUE(waitFor(browser, "!window.leaving && document.querySelector('#resolver-schools')"));
    EXPECT_EQ(evaluate(browser, "location.pathname + location.search"),
              "/admin/resolver?address=10.0.0.53");
    const nlohmann::json used = table("resolver-schools");
    ASSERT_EQ(used.size(), 2u) << used;
    EXPECT_EQ(used[0][0], "第一中学");
    EXPECT_EQ(used[0][1], "需修正");
    EXPECT_EQ(used[1][0], "第二中学");
    EXPECT_EQ(used[1][1], "待观察");
    EXPECT_EQ(used[1][5], "3");  // reports
    EXPECT_EQ(used[1][6], "2");  // ok
    EXPECT_EQ(used[1][7], "1");  // mismatch

    // A public resolver set by hand: named, and the advice is about the students' settings.
    ASSERT_TRUE(open("/admin/school?name=" + encode("公共中学")));
    const nlohmann::json pub = table("dns");
    ASSERT_EQ(pub.size(), 1u) << pub;
    EXPECT_NE(pub[0][0].get<std::string>().find("Google Public DNS"), std::string::npos);
    EXPECT_EQ(pub[0][1], "公共 DNS");
    EXPECT_NE(pub[0][10].get<std::string>().find("手动设置"), std::string::npos);
    EXPECT_EQ(pub[0][10].get<std::string>().find("校园解析器把学生"), std::string::npos);

    // A resolver that timed out in 3 of 3 reports: 无响应, with what to check, and each failed
    // report says why beside 失败.
    ASSERT_TRUE(open("/admin/school?name=" + encode("实验小学")));
    const nlohmann::json dead = table("dns");
    ASSERT_EQ(dead.size(), 1u) << dead;
    EXPECT_EQ(dead[0][0], "10.9.0.1");
    EXPECT_EQ(dead[0][1], "无响应");
    const std::string advice = dead[0][10].get<std::string>();
    EXPECT_NE(advice.find("超时无响应"), std::string::npos) << advice;
    EXPECT_NE(advice.find("UDP 53"), std::string::npos) << advice;
    const nlohmann::json failed = table("reports");
    ASSERT_EQ(failed.size(), 3u) << failed;
    EXPECT_EQ(failed[0][5], "失败 超时无响应");

    // The names a school was sent under.
    ASSERT_TRUE(open("/admin/school?name=xy%E5%A4%A7%E5%AD%A6"));
    std::set<std::string> names;
    for (const auto& row : table("names")) names.insert(row[0].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"XY大学", "ｘｙ大学"}));
}

// On a phone a table holding 状态 and 建议 shows them at the top of each row's card, and the
// chart's text is as large as the page's (CSS pixels), not scaled down with the chart.
// Each school's and resolver's days: 第一中学's mismatches and 实验小学's failures today make
// today bad for them and for 10.0.0.53; XY大学 and 10.0.0.99 had only ok reports.
TEST_F(AdminPagesTest, HistoryShowsWhenASchoolOrResolverWentBadOverTheChosenRange) {
    startPages();
    const std::string today = shanghaiDay(0);
    struct Case {
        std::string path, badSince, lastBad;
    };
    const std::vector<Case> cases = {
        {"/admin/school?name=" + encode("第一中学"), today, today},
        {"/admin/school?name=" + encode("实验小学") + "&history=90", today, today},
        {"/admin/school?name=xy%E5%A4%A7%E5%AD%A6", "—", "—"},
        {"/admin/resolver?address=10.0.0.53", today, today},
        {"/admin/resolver?address=10.0.0.99&history=90", "—", "—"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Fetched page = get(c.path);
        ASSERT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("<li id=\"bad-since\">变坏始于：" + c.badSince + "</li>"),
                  std::string::npos);
        EXPECT_NE(page.body.find("<li id=\"last-bad\">最近一次坏：" + c.lastBad + "</li>"),
                  std::string::npos);
        // The range chosen is shown, the other linked, and the chart has a bar slot per day.
        const bool ninety = c.path.find("history=90") != std::string::npos;
        EXPECT_NE(page.body.find(ninety ? "<strong>最近 90 天</strong>" : "<strong>最近 30 天</strong>"),
                  std::string::npos);
        EXPECT_NE(page.body.find(ninety ? "history=30#history" : "history=90#history"),
                  std::string::npos);
        EXPECT_NE(page.body.find(">100%</text>"), std::string::npos);
    }
}

TEST_F(AdminPagesTest, OnAPhoneStateAndAdviceComeFirstAndTheChartIsReadable) {
    startPages({"--public-resolvers", resolvers});
    Browser browser;
    std::string why;
    if (!startBrowser(browser, why)) GTEST_SKIP() << why;
    devtools(browser, "Page.enable");
    ASSERT_TRUE(logIn(browser, base()));
    // The labels of the first row's shown cells, top to bottom and left to right.
    const std::string order =
        "[...document.querySelector('#TABLE tbody tr').cells].filter(c => c.offsetHeight > 0)"
        ".sort((a, b) => a.offsetTop - b.offsetTop || a.offsetLeft - b.offsetLeft)"
        ".map(c => c.dataset.label)";
    const auto cells = [&](const std::string& id) {
        return evaluate(browser, std::regex_replace(order, std::regex("TABLE"), id));
    };
    const std::string chartText =
        "Math.min(...[...document.querySelectorAll('svg.chart text')].map(t => "
        "t.getBoundingClientRect().height))";
    for (const auto& [width, mobile] : {std::pair{390, true}, std::pair{1280, false}}) {
        SCOPED_TRACE(width);
        ASSERT_FALSE(devtools(browser, "Emulation.setDeviceMetricsOverride",
                              {{"width", width}, {"height", 844}, {"deviceScaleFactor", 1},
                               {"mobile", mobile}})
                         .is_null());
        ASSERT_TRUE(open(browser, base() + "/admin/school?name=" + encode("第一中学")));
        const nlohmann::json dns = cells("dns");
        ASSERT_GE(dns.size(), 3u) << dns;
        if (mobile) {
            EXPECT_EQ(dns[0], "状态") << dns;
            EXPECT_EQ(dns[1], "建议") << dns;
        } else {
            EXPECT_EQ(dns[0], "首选 DNS") << dns;  // the table as it is
        }
        ASSERT_TRUE(open(browser, base() + "/admin/"));
        EXPECT_EQ(cells("schools")[0], mobile ? "状态" : "学校");
        EXPECT_GE(evaluate(browser, chartText).get<double>(), 11.0);
        EXPECT_EQ(evaluate(browser, "document.documentElement.scrollWidth <= innerWidth"), true);
    }
}

TEST_F(AdminPagesTest, EveryPageFitsAPhoneAndADesktopInChinese) {
    startPages({"--public-resolvers", resolvers});
    Browser browser;
    std::string why;
    if (!startBrowser(browser, why)) GTEST_SKIP() << why;
    devtools(browser, "Page.enable");
    const auto open = [&](const std::string& path) {
        return collector_test::open(browser, base() + path);
    };
    // Words in Latin letters that may be on a page: names of this tool, of formats, of the
    // zone, and the data posted above.
    const std::string latinWords =
        "(document.title + ' ' + [...document.querySelectorAll('body > :not(main), main > "
        ":not(pre)')].map(e => e.innerText).join(' ') + ' ' + [...document.querySelectorAll("
        "'title')].map(t => t.textContent).join(' ')).match(/[A-Za-z]{2,}/g) || []";
    const std::set<std::string> allowed = {"netcheck", "DNS",    "CSV", "Asia", "Shanghai",
                                           "Google",   "Public", "XY",  "xy"};

    const std::vector<std::tuple<int, int, bool>> windows = {{390, 844, true}, {1280, 800, false}};
    const auto setWindow = [&](const std::tuple<int, int, bool>& w) {
        return !devtools(browser, "Emulation.setDeviceMetricsOverride",
                         {{"width", std::get<0>(w)},
                          {"height", std::get<1>(w)},
                          {"deviceScaleFactor", 1},
                          {"mobile", std::get<2>(w)}})
                    .is_null();
    };
    const auto check = [&](int width) {
        EXPECT_EQ(evaluate(browser, "innerWidth"), width);
        EXPECT_EQ(evaluate(browser, "document.documentElement.scrollWidth <= innerWidth"), true)
            << evaluate(browser, "document.documentElement.scrollWidth");
        for (const auto& word : evaluate(browser, latinWords))
            EXPECT_TRUE(allowed.count(word.get<std::string>())) << word;
        // The page names the zone its times are in.
        EXPECT_NE(evaluate(browser, "document.querySelector('footer').innerText")
                      .get<std::string>()
                      .find("Asia/Shanghai"),
                  std::string::npos);
    };
    // The login form, before any session.
    for (const auto& w : windows) {
        SCOPED_TRACE("login at " + std::to_string(std::get<0>(w)));
        ASSERT_TRUE(setWindow(w));
        ASSERT_TRUE(open("/admin/login"));
        check(std::get<0>(w));
    }
    ASSERT_TRUE(logIn(browser, base()));
    std::vector<std::string> pages;
    for (const std::string& p :
         {std::string("/admin/"), std::string("/admin/?verdict=mismatch&q=") + encode("中"),
          std::string("/admin/?from=bad"), "/admin/school?name=" + encode("第一中学"),
          "/admin/school?name=" + encode("公共中学"), "/admin/school?name=" + kUnbroken,
          std::string("/admin/resolver?address=10.0.0.53"),
          std::string("/admin/resolver?address=8.8.8.8"), std::string("/admin/report?id=1"),
          std::string("/admin/report?id=18"), std::string("/admin/report?id=999"),
          std::string("/admin/no-such-page")})
        pages.push_back(p);

    for (const auto& w : windows) {
        ASSERT_TRUE(setWindow(w));
        for (const std::string& page : pages) {
            SCOPED_TRACE(page + " at " + std::to_string(std::get<0>(w)));
            ASSERT_TRUE(open(page));
            check(std::get<0>(w));
        }
    }
    ASSERT_TRUE(open("/admin/report?id=1"));
    const std::string shown = evaluate(browser,
                                       "[...document.querySelectorAll('#fields tr')].find(r => "
                                       "r.cells[0].innerText === '接收时间').cells[1].innerText");
    EXPECT_TRUE(std::regex_match(shown, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}")))
        << shown;
    EXPECT_EQ(shown.substr(0, 10), shanghaiDay(0));
    EXPECT_EQ(evaluate(browser,
                       "[...document.querySelectorAll('#fields tr')].find(r => "
                       "r.cells[0].innerText === '诊断').cells[1].innerText"),
              "错配");
}

}  // namespace
}  // namespace collector_test
