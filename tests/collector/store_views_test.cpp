// The reading side on either store: reports posted to the real collector come back the same
// through the staff pages, their CSV downloads, the scripts' API, the export subcommand and
// the flagged-resolver metric, whichever engine holds them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "admin_queries.h"
#include "collector_fixture.h"
#include "local_time.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "views-staff-password";
const std::string kToken = std::string(32, 'c') + std::string(32, '3');

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string percentEncoded(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string judged(const std::string& school, const std::string& exit, const std::string& c4) {
    return "{\"school\":\"" + school + "\",\"local_ip\":\"10.1.2.3\",\"public_ip\":\"" + exit +
           "\",\"configured_dns\":\"10.0.0.53\",\"interfaces_info\":\"\",\"routes\":\"\","
           "\"outbound_if\":\"en0 (10.1.2.3)\",\"c4_result\":\"" +
           c4 + "\"}";
}

// Data lines of a CSV download or export (after the header), its byte-order mark dropped.
std::size_t csvDataLines(const std::string& body) {
    std::size_t lines = 0;
    for (const char c : body) lines += c == '\n';
    return lines > 0 ? lines - 1 : 0;
}

class StoreViewsTest : public StoreTest {
  protected:
    std::string passwordFile = dir.path + "/admin-password";
    std::string tokenFile = dir.path + "/api-tokens";
    std::string prefixes = dir.path + "/prefixes.csv";
    // A name longer than the lists show whole (they cut at 1 KiB).
    std::string longName = std::string(1200, 'L') + "学院";

    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::ofstream(prefixes) << "cidr,label\n203.0.113.0/24,电信\n";
        ASSERT_EQ(run("printf '%s\\n' " + shellQuote(kPassword) + " | " + COLLECTOR_BINARY +
                      " --hash-password > " + passwordFile + " && chmod 600 " + passwordFile),
                  0);
        ASSERT_EQ(run("printf '%s\\n' " + shellQuote(kToken) + " | " + COLLECTOR_BINARY +
                      " hash-token reader > " + tokenFile + " && chmod 600 " + tokenFile),
                  0);
        ASSERT_NO_FATAL_FAILURE(
            start("127.0.0.1:0",
                  {"--timezone", "UTC", "--prefix-table", prefixes, "--admin-password-file",
                   passwordFile, "--session-key-file", dir.path + "/session.key",
                   "--api-token-file", tokenFile, "--metrics-listen", "0",
                   // Far above what these few rows take: only a slow view is cut off.
                   "--page-timeout", "3"}));
        Client client(base());
        const auto post = [&](const std::string& body) {
            EXPECT_EQ(client.post("/api/client_submit", body).status, 200) << stderrText();
        };
        for (int i = 0; i < 3; ++i) post(judged("甲大学", "203.0.113.7", "221.0.0.130 (联通)"));
        post(judged("乙大学", "203.0.113.8", "218.0.0.189 (电信)"));  // ok
        post(judged("乙大学", "203.0.113.8", "解析失败: timeout"));   // failed
        post(judged(longName, "203.0.113.9", "218.0.0.189 (电信)"));
    }

    // Logs staff in on client, which keeps the session cookie from then on.
    void logIn(Client& staff) {
        curl_easy_setopt(staff.curl, CURLOPT_COOKIEFILE, "");
        const Reply login = staff.request("/admin/login", nullptr);
        ASSERT_EQ(login.status, 200);
        const std::string form = "password=" + kPassword;
        curl_slist* headers = curl_slist_append(nullptr, ("Origin: " + base()).c_str());
        curl_easy_setopt(staff.curl, CURLOPT_URL, (base() + "/admin/login").c_str());
        curl_easy_setopt(staff.curl, CURLOPT_CAINFO, staff.ca.c_str());
        curl_easy_setopt(staff.curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(staff.curl, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(
            staff.curl, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        ASSERT_EQ(curl_easy_perform(staff.curl), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(staff.curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_setopt(staff.curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        ASSERT_EQ(status, 303);
    }

    // A GET with the token (the fixture's client sends extra headers on POSTs only).
    nlohmann::json api(const std::string& path) {
        Client client(base());
        std::string body;
        curl_slist* headers =
            curl_slist_append(nullptr, ("Authorization: Bearer " + kToken).c_str());
        curl_easy_setopt(client.curl, CURLOPT_URL, (base() + path).c_str());
        curl_easy_setopt(client.curl, CURLOPT_CAINFO, client.ca.c_str());
        curl_easy_setopt(client.curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(client.curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(client.curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(
            client.curl, CURLOPT_WRITEFUNCTION,
            +[](char* data, size_t size, size_t count, void* out) {
                static_cast<std::string*>(out)->append(data, size * count);
                return size * count;
            });
        curl_easy_setopt(client.curl, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(client.curl);
        long status = 0;
        curl_easy_getinfo(client.curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_setopt(client.curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        EXPECT_EQ(code, CURLE_OK);
        EXPECT_EQ(status, 200) << path << ": " << body << stderrText();
        return nlohmann::json::parse(body, nullptr, false);
    }
};

TEST_P(StoreViewsTest, TheApiCountsFiltersAndPagesWhatWasPosted) {
    const nlohmann::json all = api("/api/v1/schools?sort=school&dir=asc");
    ASSERT_EQ(all["total"], 3) << all.dump();
    std::map<std::string, nlohmann::json> byName;
    for (const auto& s : all["schools"]) byName[s["name"].get<std::string>()] = s;
    ASSERT_EQ(byName.count("甲大学"), 1u) << all.dump();
    EXPECT_EQ(byName["甲大学"]["reports"], 3);
    EXPECT_EQ(byName["甲大学"]["verdicts"]["mismatch"], 3);
    EXPECT_EQ(byName["甲大学"]["state"], "flagged");
    EXPECT_EQ(byName["甲大学"]["exits"], 1);
    EXPECT_EQ(byName["乙大学"]["verdicts"]["ok"], 1);
    EXPECT_EQ(byName["乙大学"]["verdicts"]["failed"], 1);
    // The long name is cut in the list, by bytes, and flagged as cut.
    long long cutReport = 0;
    for (const auto& [name, s] : byName) {
        if (!s["cut"].get<bool>()) continue;
        cutReport = s["newest_report"].get<long long>();
        EXPECT_EQ(name.size(), 4u * 256 + 1) << name.size();
        EXPECT_EQ(longName.rfind(name, 0), 0u);
    }
    ASSERT_NE(cutReport, 0) << all.dump();
    // One school a page through the cursor: the order of the whole list, on either engine
    // (a text sort value, the long name's among them, and numeric ones with ties).
    for (const std::string& query : std::vector<std::string>{
             "sort=school&dir=asc", "sort=school", "sort=last", "sort=triage", "sort=exits&dir=asc",
             "sort=ok&verdict=ok", "sort=reports&carrier=" + percentEncoded("电信")}) {
        std::vector<std::string> whole, paged;
        const nlohmann::json list = api("/api/v1/schools?" + query);
        for (const auto& row : list["schools"]) whole.push_back(row["key"].get<std::string>());
        std::string cursor;
        for (int page = 0; page < 10; ++page) {
            const nlohmann::json j = api("/api/v1/schools?limit=1&" + query +
                                         (cursor.empty() ? "" : "&cursor=" + cursor));
            for (const auto& row : j["schools"]) paged.push_back(row["key"].get<std::string>());
            if (j["next_cursor"].is_null()) break;
            cursor = j["next_cursor"].get<std::string>();
        }
        EXPECT_EQ(paged, whole) << query;
    }

    // Each filter narrows the schools: a verdict, a search (a substring of the key), a day.
    const struct {
        std::string query;
        std::vector<std::string> names;
    } filters[] = {
        {"verdict=failed", {"乙大学"}},
        {"q=" + percentEncoded("甲"), {"甲大学"}},
        {"carrier=" + percentEncoded("电信") + "&verdict=mismatch", {"甲大学"}},
        {"from=2000-01-01&to=2000-01-02", {}},
    };
    for (const auto& f : filters) {
        const nlohmann::json got = api("/api/v1/schools?sort=school&dir=asc&" + f.query);
        std::vector<std::string> names;
        for (const auto& s : got["schools"]) names.push_back(s["name"].get<std::string>());
        EXPECT_EQ(names, f.names) << f.query << ": " << got.dump();
    }

    const nlohmann::json school = api("/api/v1/school?name=" + percentEncoded("甲大学"));
    ASSERT_EQ(school["resolvers"].size(), 1u) << school.dump();
    EXPECT_EQ(school["resolvers"][0]["server"], "10.0.0.53");
    EXPECT_EQ(school["resolvers"][0]["state"], "flagged");
    // Through one of its reports, the long name comes whole.
    const nlohmann::json whole = api("/api/v1/school?report=" + std::to_string(cutReport));
    EXPECT_EQ(whole["name"].get<std::string>().size(), longName.size()) << whole.dump();

    const nlohmann::json resolver = api("/api/v1/resolver?address=10.0.0.53");
    EXPECT_EQ(resolver["reports"], 6) << resolver.dump();
    EXPECT_EQ(resolver["schools"].size(), 3u);

    // Two at a time, every report once, in id order.
    std::vector<long long> ids;
    std::string after = "0";
    for (int page = 0; page < 10 && after != "null"; ++page) {
        const nlohmann::json got = api("/api/v1/reports?limit=2&after=" + after);
        for (const auto& r : got["reports"]) ids.push_back(r["id"].get<long long>());
        after = got["next"].is_null() ? "null" : std::to_string(got["next"].get<long long>());
    }
    ASSERT_EQ(ids.size(), 6u);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
}

// A filtered list read a few schools per request: walked by cursor, it gives each school with a
// report under the filter once, in the order of the whole list's all-time values, with the
// filter's counts; a request whose scan ends before its page is full says so and goes on.
TEST_P(StoreViewsTest, AFilteredListWalkedByCursorGivesEachMatchingSchoolOnceInItsOrder) {
    Client client(base());
    // Twelve schools more: the even ones leave through 电信 (n + 1 reports), the odd ones
    // through an exit of no carrier.
    for (int n = 0; n < 12; ++n)
        for (int k = 0; k <= n % 4; ++k)
            ASSERT_EQ(client
                          .post("/api/client_submit",
                                judged("学校" + std::to_string(n),
                                       n % 2 == 0 ? "203.0.113.20" : "198.51.100.20",
                                       k % 2 == 0 ? "218.0.0.189 (电信)" : "221.0.0.130 (联通)"))
                          .status,
                      200);
    TestDb t;
    ASSERT_NO_FATAL_FAILURE(openStore(t));
    collector::ReportFilter carrier;
    carrier.exitCarrier = "电信";
    collector::ReportFilter mismatchToday = carrier;
    mismatchToday.verdict = collector::Verdict::Mismatch;
    mismatchToday.firstDay = mismatchToday.lastDay = collector::todayLocal();
    using K = collector::SchoolSortKey;
    for (const collector::ReportFilter& filter : {carrier, mismatchToday}) {
        for (const collector::SchoolSort sort :
             {collector::SchoolSort{K::Triage, true}, collector::SchoolSort{K::School, false},
              collector::SchoolSort{K::Reports, true}, collector::SchoolSort{K::Last, true}}) {
            SCOPED_TRACE(
                std::string(collector::kSchoolSortKeys[static_cast<std::size_t>(sort.key)]) +
                (filter.verdict ? " mismatch today" : " carrier"));
            // The whole list unfiltered, then what the filter should keep of it (a school with a
            // report through 电信, of the verdict), with the filter's counts.
            collector::SchoolPage whole;
            ASSERT_TRUE(collector::querySchools(*t.db, {}, {}, sort, 0, -1, whole));
            std::vector<std::pair<std::string, long long>> expected;
            for (const collector::SchoolRow& row : whole.rows) {
                collector::SchoolPage one;
                collector::ReportFilter named = filter;
                collector::searchFor(named, row.key);
                ASSERT_TRUE(collector::querySchools(*t.db, named, {}, sort, 0, -1, one));
                for (const collector::SchoolRow& found : one.rows)
                    if (found.key == row.key) expected.emplace_back(row.key, found.reports);
            }
            ASSERT_FALSE(expected.empty());
            // Two rows a page, three schools read a request.
            std::vector<std::pair<std::string, long long>> walked;
            collector::SchoolCursor cursor;
            int stops = 0;
            for (int request = 0; request < 40; ++request) {
                collector::SchoolPage page;
                ASSERT_TRUE(
                    collector::querySchoolsAfter(*t.db, filter, sort, cursor, 2, true, page, 3));
                EXPECT_EQ(page.total, -1);
                for (const collector::SchoolRow& row : page.rows)
                    walked.emplace_back(row.key, row.reports);
                stops += page.scanStopped;
                if (page.rows.size() < 2 && !page.scanStopped) break;
                cursor = page.next;
            }
            EXPECT_EQ(walked, expected);
            EXPECT_GT(stops, 0);
        }
    }
}

// A search finds schools by any part of their name, Chinese names of two characters (read from
// a bounded number of names) and of three or more (an index where the engine has one), and
// says when it stopped before it read every name.
TEST_P(StoreViewsTest, ASearchFindsSchoolsByAnyPartOfTheirNameAndSaysWhenItStoppedEarly) {
    Client client(base());
    for (const char* name : {"北京市第一中学", "上海第一中学", "北京师范大学附属中学"})
        ASSERT_EQ(
            client.post("/api/client_submit", judged(name, "203.0.113.30", "解析失败: timeout"))
                .status,
            200);
    TestDb t;
    ASSERT_NO_FATAL_FAILURE(openStore(t));
    const bool indexed = GetParam() == Engine::Sqlite;
    const auto found = [&](const std::string& text, collector::SearchMatch& match) {
        collector::ReportFilter f;
        collector::searchFor(f, text);
        EXPECT_TRUE(collector::searchGroups(*t.db, f, match)) << t.db->error;
        collector::SchoolPage page;
        EXPECT_TRUE(collector::querySchools(*t.db, f, {}, {collector::SchoolSortKey::School, false},
                                            0, -1, page));
        std::set<std::string> keys;
        for (const collector::SchoolRow& row : page.rows) keys.insert(row.key);
        EXPECT_EQ(page.searchCut, match.cut);
        return keys;
    };
    const struct {
        std::string text;
        std::set<std::string> schools;
    } cases[] = {
        {"一中", {"北京市第一中学", "上海第一中学"}},
        {"第一中学", {"北京市第一中学", "上海第一中学"}},
        {"师范", {"北京师范大学附属中学"}},
        {"北京", {"北京市第一中学", "北京师范大学附属中学"}},
        {"大学", {"甲大学", "乙大学", "北京师范大学附属中学"}},
        {"中学", {"北京市第一中学", "上海第一中学", "北京师范大学附属中学"}},
        {"大学附属", {"北京师范大学附属中学"}},
        {"没有这所", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        collector::SearchMatch match;
        EXPECT_EQ(found(c.text, match), c.schools);
        EXPECT_FALSE(match.cut);
        EXPECT_EQ(match.scanned, !indexed || c.text.size() < 9);  // under three characters
    }

    // More names than a search without the index reads: it says it stopped, and still finds
    // the schools among the names it read; through the index nothing is left unread.
    std::string error;
    collector::SqlConnectionPtr writer =
        collector::openSqlConnection(dbPath, collector::SqlAccess::ReadWrite, error);
    ASSERT_NE(writer, nullptr) << error;
    const std::string rows = std::to_string(collector::kSearchScanRows);
    const std::string fill =
        indexed
            ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows +
                  ") INSERT INTO school_groups (hash, key, display)"
                  " SELECT i, '填充学校' || i, '填充学校' || i FROM n"
            : "INSERT INTO school_groups (hash, key, display) SELECT i, '填充学校' || i,"
              " '填充学校' || i FROM generate_series(1, " +
                  rows + ") i";
    ASSERT_TRUE(collector::sqlScript(*writer, fill.c_str())) << writer->error;
    for (const std::string text : {"一中", "第一中学"}) {
        SCOPED_TRACE(text);
        collector::SearchMatch match;
        EXPECT_EQ(found(text, match), (std::set<std::string>{"北京市第一中学", "上海第一中学"}));
        EXPECT_EQ(match.cut, !indexed || text == "一中");
    }
    // The page and the API say so.
    Client staff(base());
    ASSERT_NO_FATAL_FAILURE(logIn(staff));
    const Reply page = staff.request("/admin/?q=" + percentEncoded("一中"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"search-cut\">名称搜索提前停止"), std::string::npos);
    EXPECT_NE(page.body.find("上海第一中学"), std::string::npos);
    const nlohmann::json listed = api("/api/v1/schools?q=" + percentEncoded("一中"));
    EXPECT_EQ(listed["search_cut"], true) << listed.dump();
    EXPECT_EQ(listed["schools"].size(), 2u);
    // A name in full is found however many names there are (a download of one school searches
    // for its key), one added after them too, which a bounded read of the names does not reach.
    ASSERT_EQ(client.post("/api/client_submit", judged("末校", "203.0.113.30", "解析失败: timeout"))
                  .status,
              200);
    collector::SearchMatch last;
    EXPECT_EQ(found("末校", last), (std::set<std::string>{"末校"}));
    EXPECT_TRUE(last.cut);
}

// The overview's pages go by cursor: next links visit every school once, previous links come
// back through the same pages, and a link of the numbered pages before, or a cursor that is not
// one, opens the first page.
TEST_P(StoreViewsTest, OverviewPagesGoByCursorAndOldPageLinksOpenTheFirst) {
    // Four pages, from two clients (each within the new names it may add in an hour).
    Client client(base()), other(base());
    curl_easy_setopt(other.curl, CURLOPT_INTERFACE, "host!127.0.0.2");
    for (int n = 0; n < 160; ++n)
        ASSERT_EQ((n < 90 ? client : other)
                      .post("/api/client_submit", judged("校" + std::to_string(1000 + n),
                                                         "203.0.113.40", "解析失败: timeout"))
                      .status,
                  200);
    Client staff(base());
    ASSERT_NO_FATAL_FAILURE(logIn(staff));
    // The schools a page links by name, and its link with rel (empty: none).
    const auto namesOf = [](const std::string& html) {
        std::vector<std::string> names;
        const std::regex link("<td class=\"name\"[^>]*><a href=\"/admin/school\\?name=([^\"&]*)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
             it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1].str());
        return names;
    };
    const auto linkOf = [](const std::string& html, const std::string& rel) {
        std::smatch m;
        if (!std::regex_search(html, m, std::regex("<a rel=\"" + rel + "\" href=\"([^\"]*)\"")))
            return std::string();
        return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    };
    std::vector<std::vector<std::string>> forward;
    std::string path = "/admin/?sort=school&dir=asc";
    for (int page = 0; page < 10 && !path.empty(); ++page) {
        const Reply r = staff.request(path);
        ASSERT_EQ(r.status, 200) << path;
        forward.push_back(namesOf(r.body));
        EXPECT_NE(r.body.find("第 " + std::to_string(page + 1) + " / 4 页"), std::string::npos)
            << path;
        path = linkOf(r.body, "next");
        if (path.empty()) {
            // Back from the last page, one page at a time, to the first.
            std::string back = linkOf(r.body, "prev");
            for (int k = page - 1; k >= 0; --k) {
                ASSERT_FALSE(back.empty()) << k;
                const Reply earlier = staff.request(back);
                ASSERT_EQ(earlier.status, 200) << back;
                EXPECT_EQ(namesOf(earlier.body), forward[static_cast<std::size_t>(k)]) << back;
                back = linkOf(earlier.body, "prev");
            }
            EXPECT_EQ(back, "");
        }
    }
    ASSERT_EQ(forward.size(), 4u);
    std::set<std::string> seen;
    std::size_t listed = 0;
    for (const auto& page : forward) {
        listed += page.size();
        seen.insert(page.begin(), page.end());
    }
    // 160 and 甲大学, 乙大学 (the long name is linked through its report).
    EXPECT_EQ(listed, 162u);
    EXPECT_EQ(seen.size(), 162u);
    const std::vector<std::string> first = forward[0];
    for (const std::string old :
         {"/admin/?sort=school&dir=asc&page=3", "/admin/?sort=school&dir=asc&page=2&after=zz",
          "/admin/?sort=school&dir=asc&page=2&before=99.4g",
          "/admin/?sort=school&dir=asc&page=abc"}) {
        const Reply r = staff.request(old);
        EXPECT_EQ(r.status, 200) << old;
        EXPECT_EQ(namesOf(r.body), first) << old;
    }
}

// A resolver's schools walked by the API's cursors come once each in the order they first
// reported, with the count and sums of all of them on every page, and back again the same.
TEST_P(StoreViewsTest, AResolversSchoolsWalkedByCursorComeOnceEachInTheOrderTheyFirstReported) {
    Client client(base());
    std::vector<std::string> expected = {"甲大学", "乙大学"};
    for (int n = 0; n < 9; ++n) {
        expected.push_back("学校" + std::to_string(n));
        ASSERT_EQ(client.post("/api/client_submit",
                              judged(expected.back(), "203.0.113.20", "218.0.0.189 (电信)"))
                      .status,
                  200);
    }
    const auto shortNames = [](const nlohmann::json& page) {
        std::vector<std::string> names;
        for (const nlohmann::json& s : page["schools"])
            if (s["name"].get<std::string>().size() < 100) names.push_back(s["name"]);
        return names;
    };
    std::vector<nlohmann::json> pages;
    std::string path = "/api/v1/resolver?address=10.0.0.53&limit=4";
    for (int request = 0; request < 10 && !path.empty(); ++request) {
        pages.push_back(api(path));
        const nlohmann::json& page = pages.back();
        EXPECT_EQ(page["total_schools"], 12) << page.dump();
        EXPECT_EQ(page["reports"], 15);
        EXPECT_LE(page["schools"].size(), 4u);
        path = page["next_after"].is_null()
                   ? ""
                   : "/api/v1/resolver?address=10.0.0.53&limit=4&after=" +
                         std::to_string(page["next_after"].get<long long>());
    }
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(pages[0]["previous_before"].is_null());
    std::vector<std::string> walked;
    for (const nlohmann::json& page : pages)
        for (const std::string& name : shortNames(page)) walked.push_back(name);
    EXPECT_EQ(walked, expected);
    // Back from the last page by its previous cursor.
    const nlohmann::json middle =
        api("/api/v1/resolver?address=10.0.0.53&limit=4&before=" +
            std::to_string(pages[2]["previous_before"].get<long long>()));
    EXPECT_EQ(middle["schools"], pages[1]["schools"]);
    // A cursor before which too few rows are left, or after the last row: the first page.
    for (const std::string cursor : {"before=1", "after=999999"})
        EXPECT_EQ(api("/api/v1/resolver?address=10.0.0.53&limit=4&" + cursor)["schools"],
                  pages[0]["schools"])
            << cursor;
    // Under a search the count and sums are the found schools' alone.
    const nlohmann::json searched = api("/api/v1/resolver?address=10.0.0.53&q=%E5%AD%A6%E6%A0%A1");
    EXPECT_EQ(searched["total_schools"], 9) << searched.dump();
    EXPECT_EQ(searched["reports"], 9);
    EXPECT_EQ(shortNames(searched), std::vector<std::string>(expected.begin() + 2, expected.end()));
}

// A school's reports go by cursor, newest first, each once over the pages and the same back;
// a page number of an older collector's link, or a cursor past the end, opens the newest page.
TEST_P(StoreViewsTest, ASchoolsReportsGoByCursorNewestFirstAndBack) {
    Client client(base()), other(base());
    curl_easy_setopt(other.curl, CURLOPT_INTERFACE, "host!127.0.0.2");
    for (int n = 0; n < 105; ++n)
        ASSERT_EQ((n % 2 == 0 ? client : other)
                      .post("/api/client_submit", judged("甲大学", "203.0.113.7", "解析失败: timeout"))
                      .status,
                  200);
    Client staff(base());
    ASSERT_NO_FATAL_FAILURE(logIn(staff));
    const auto idsOf = [](const std::string& html) {
        std::vector<long long> ids;
        const std::regex link("href=\"/admin/report\\?id=([0-9]+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
             it != std::sregex_iterator(); ++it)
            if (ids.empty() || ids.back() != std::stoll((*it)[1].str()))
                ids.push_back(std::stoll((*it)[1].str()));
        return ids;
    };
    const auto linkOf = [](const std::string& html, const std::string& rel) {
        std::smatch m;
        if (!std::regex_search(html, m, std::regex("<a rel=\"" + rel + "\" href=\"([^\"]*)\"")))
            return std::string();
        return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    };
    const std::string school = "/admin/school?name=" + percentEncoded("甲大学");
    std::vector<std::vector<long long>> pages;
    std::string path = school, last;
    for (int page = 0; page < 6 && !path.empty(); ++page) {
        const Reply r = staff.request(path);
        ASSERT_EQ(r.status, 200) << path;
        pages.push_back(idsOf(r.body));
        EXPECT_NE(r.body.find("第 " + std::to_string(page + 1) + " / 3 页，共 108 条"),
                  std::string::npos)
            << path;
        last = r.body;
        path = linkOf(r.body, "next");
    }
    ASSERT_EQ(pages.size(), 3u);
    std::vector<long long> walked;
    for (const auto& page : pages) walked.insert(walked.end(), page.begin(), page.end());
    ASSERT_EQ(walked.size(), 108u);
    EXPECT_TRUE(std::is_sorted(walked.rbegin(), walked.rend()));
    EXPECT_EQ(std::set<long long>(walked.begin(), walked.end()).size(), 108u);
    // Back by the previous links.
    std::string back = linkOf(last, "prev");
    for (int k = 1; k >= 0; --k) {
        ASSERT_FALSE(back.empty()) << k;
        const Reply earlier = staff.request(back);
        EXPECT_EQ(idsOf(earlier.body), pages[static_cast<std::size_t>(k)]) << back;
        back = linkOf(earlier.body, "prev");
    }
    EXPECT_EQ(back, "");
    for (const std::string& old : {school + "&page=3", school + "&page=2&after=1",
                                  school + "&page=2&before=99999999", school + "&after=zz"})
        EXPECT_EQ(idsOf(staff.request(old).body), pages[0]) << old;
}

TEST_P(StoreViewsTest, StaffPagesDownloadsExportAndMetricReadTheStore) {
    Client staff(base());
    ASSERT_NO_FATAL_FAILURE(logIn(staff));
    const struct {
        std::string path;
        std::string shows;
    } pages[] = {
        {"/admin/", "甲大学"},
        {"/admin/?verdict=failed", "乙大学"},
        {"/admin/school?name=" + percentEncoded("甲大学"), "10.0.0.53"},
        {"/admin/resolver?address=10.0.0.53", "乙大学"},
        {"/admin/report?id=1", "221.0.0.130"},
        {"/admin/report-raw?id=1", "\"school\":\"甲大学\""},
        {"/admin/schools.csv", "甲大学"},
        {"/admin/school-dns.csv?name=" + percentEncoded("甲大学"), "10.0.0.53"},
        {"/admin/school-reports.csv?name=" + percentEncoded("乙大学"), "解析失败"},
        {"/admin/daily.csv", "\r\n"},
    };
    for (const auto& p : pages) {
        const Reply r = staff.request(p.path);
        EXPECT_EQ(r.status, 200) << p.path << ": " << r.body << stderrText();
        EXPECT_NE(r.body.find(p.shows), std::string::npos) << p.path << ": " << r.body;
    }
    const Reply exported = staff.request("/admin/export.csv");
    EXPECT_EQ(exported.status, 200);
    EXPECT_EQ(csvDataLines(exported.body), 6u) << exported.body;

    // The subcommand beside the running service, on the same --db.
    const std::string out = dir.path + "/export.out";
    ASSERT_EQ(run(std::string(COLLECTOR_BINARY) + " export --timezone UTC --format jsonl --db " +
                  shellQuote(dbPath) + " > " + out + " 2> " + out + ".err"),
              0)
        << readFile(out + ".err");
    const std::string lines = readFile(out);
    EXPECT_EQ(csvDataLines("\n" + lines), 6u) << lines;
    EXPECT_NE(lines.find(longName), std::string::npos);

    // The metric counts the one flagged resolver (its first scrape starts the count).
    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    std::string scrape;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (scrape.find("netcheck_flagged_resolvers ") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        Client plain("");
        scrape = plain.request(url).body;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(scrape.find("netcheck_flagged_resolvers 1\n"), std::string::npos) << scrape;
}

// A resolver that times out in 3 of 3 reports (the agent's own text) is flagged with its cause
// and advice on the school's page, in the API and in the metric, on either store.
TEST_P(StoreViewsTest, AResolverThatTimesOutIsFlaggedWithItsCauseEverywhere) {
    Client client(base());
    const std::string timeout = "解析失败: lookup t.example on 10.40.0.1:53: i/o timeout";
    for (int i = 0; i < 3; ++i) {
        const nlohmann::json body = {{"school", "实验小学"},
                                     {"local_ip", "10.1.2.3"},
                                     {"public_ip", "203.0.113.20"},
                                     {"configured_dns", "10.40.0.1"},
                                     {"interfaces_info", "en0|10.1.2.3|10.40.0.1"},
                                     {"routes", ""},
                                     {"outbound_if", "en0 (10.1.2.3)"},
                                     {"c4_result", timeout}};
        ASSERT_EQ(client.post("/api/client_submit", body.dump()).status, 200);
    }
    const nlohmann::json school = api("/api/v1/school?name=" + percentEncoded("实验小学"));
    EXPECT_EQ(school["state"], "no_answer") << school.dump();
    ASSERT_EQ(school["resolvers"].size(), 1u) << school.dump();
    EXPECT_EQ(school["resolvers"][0]["server"], "10.40.0.1");
    EXPECT_EQ(school["resolvers"][0]["state"], "no_answer");
    EXPECT_EQ(school["resolvers"][0]["window_cause"], "timeout");
    const nlohmann::json resolver = api("/api/v1/resolver?address=10.40.0.1");
    EXPECT_EQ(resolver["state"], "no_answer") << resolver.dump();
    EXPECT_EQ(resolver["window_cause"], "timeout");
    // The schools' triage puts it first, beside the resolver with the wrong carrier.
    const nlohmann::json triage = api("/api/v1/schools");
    ASSERT_GE(triage["schools"].size(), 2u);
    EXPECT_EQ((std::set<std::string>{triage["schools"][0]["state"], triage["schools"][1]["state"]}),
              (std::set<std::string>{"no_answer", "flagged"}))
        << triage.dump();
    // Each report carries its cause, and the cause narrows the list (乙大学's "解析失败: timeout"
    // is a time-out too).
    const nlohmann::json reports = api("/api/v1/reports?cause=timeout");
    ASSERT_EQ(reports["reports"].size(), 4u) << reports.dump();
    for (const auto& r : reports["reports"]) {
        EXPECT_EQ(r["verdict"], "failed");
        EXPECT_EQ(r["cause"], "timeout");
    }
    EXPECT_EQ(api("/api/v1/reports?cause=servfail")["reports"].size(), 0u);

    Client staff(base());
    ASSERT_NO_FATAL_FAILURE(logIn(staff));
    const Reply page = staff.request("/admin/school?name=" + percentEncoded("实验小学"));
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<span class=\"state no_answer\">无响应</span>"), std::string::npos);
    EXPECT_NE(page.body.find("防火墙放行 UDP 53"), std::string::npos);
    EXPECT_NE(page.body.find("<span class=\"cause\">超时无响应</span>"), std::string::npos);

    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    const std::string series =
        "netcheck_resolver_state{school=\"实验小学\",resolver=\"10.40.0.1\",state=\"no_answer\"} "
        "1\n";
    std::string scrape;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (scrape.find(series) == std::string::npos && std::chrono::steady_clock::now() < until) {
        Client plain("");
        scrape = plain.request(url).body;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(scrape.find(series), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("netcheck_flagged_resolvers 2\n"), std::string::npos) << scrape;
}

TEST_P(StoreViewsTest, APageWhoseQueriesRunPastTheTimeLimitAnswers503AndFreesItsReader) {
    // A summary that takes for ever to read, as a huge table or a staff-made view would.
    const char* const slowView =
        GetParam() == Engine::Sqlite
            ? "DROP TABLE school_totals; CREATE VIEW school_totals AS"
              " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
              " WHERE i < 100000000000) SELECT 1 AS group_id, '' AS display_order,"
              " '' AS last_at, 0 AS ok, 0 AS mismatch, 0 AS failed, 0 AS unknown,"
              " 0 AS newest_id, 0 AS names, 0 AS exits, 0 AS w_ok, 0 AS w_mismatch,"
              " 0 AS w_failed, 0 AS w_unknown, 0 AS flagged, 0 AS state, 0 AS state_rank,"
              " 0 AS reports, 0 AS ok_share, 0 AS mismatch_share, 0 AS failed_share,"
              " 0 AS unknown_share, 0 AS triage FROM n WHERE i < 0"
            : "DROP TABLE school_totals; CREATE VIEW school_totals AS"
              " SELECT 1::bigint AS group_id, ''::text AS display_order, ''::text AS last_at,"
              " 0::bigint AS ok, 0::bigint AS mismatch, 0::bigint AS failed,"
              " 0::bigint AS unknown, 0::bigint AS newest_id, 0::bigint AS names,"
              " 0::bigint AS exits, 0::bigint AS w_ok, 0::bigint AS w_mismatch,"
              " 0::bigint AS w_failed, 0::bigint AS w_unknown, 0::bigint AS flagged,"
              " 0::bigint AS state, 0::bigint AS state_rank, 0::bigint AS reports, 0::bigint AS "
              "ok_share,"
              " 0::bigint AS mismatch_share, 0::bigint AS failed_share,"
              " 0::bigint AS unknown_share, 0::bigint AS triage"
              " FROM pg_sleep(120) WHERE random() < 0";
    {
        TestDb t;
        ASSERT_NO_FATAL_FAILURE(openStore(t));
        if (GetParam() == Engine::Sqlite) {
            // openStore's file is read-only; the view needs a writer.
            std::string error;
            t.db = collector::openSqlConnection(dbPath, collector::SqlAccess::ReadWrite, error);
            ASSERT_NE(t.db, nullptr) << error;
        }
        ASSERT_TRUE(collector::sqlScript(*t.db, slowView)) << t.db->error;
    }
    // More slow requests at once than there are readers: each is cut off in time.
    std::vector<std::thread> fetches;
    std::vector<long> status(3);
    std::vector<double> took(3);
    for (std::size_t i = 0; i < status.size(); ++i) {
        fetches.emplace_back([&, i] {
            const auto begun = std::chrono::steady_clock::now();
            Client client(base());
            std::string body;
            curl_slist* headers =
                curl_slist_append(nullptr, ("Authorization: Bearer " + kToken).c_str());
            curl_easy_setopt(client.curl, CURLOPT_URL, (base() + "/api/v1/schools").c_str());
            curl_easy_setopt(client.curl, CURLOPT_CAINFO, client.ca.c_str());
            curl_easy_setopt(client.curl, CURLOPT_TIMEOUT, 60L);
            curl_easy_setopt(client.curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(
                client.curl, CURLOPT_WRITEFUNCTION,
                +[](char*, size_t size, size_t count, void*) { return size * count; });
            curl_easy_perform(client.curl);
            curl_easy_getinfo(client.curl, CURLINFO_RESPONSE_CODE, &status[i]);
            curl_easy_setopt(client.curl, CURLOPT_HTTPHEADER, nullptr);
            curl_slist_free_all(headers);
            took[i] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        });
    }
    for (std::thread& f : fetches) f.join();
    for (std::size_t i = 0; i < status.size(); ++i) {
        EXPECT_EQ(status[i], 503) << stderrText();
        EXPECT_LT(took[i], 12.0);
    }
    // The readers are free again for what does not touch the slow view.
    const nlohmann::json reports = api("/api/v1/reports?limit=1");
    EXPECT_EQ(reports["reports"].size(), 1u) << reports.dump();
}

TEST_P(StoreViewsTest, WhilePostgresIsOutOfReachPagesAnswer503InChineseAndComeBack) {
    if (GetParam() == Engine::Sqlite) GTEST_SKIP() << "an SQLite file has no server to lose";
    Client staff(base());
    ASSERT_NO_FATAL_FAILURE(logIn(staff));
    ASSERT_EQ(staff.request("/admin/").status, 200);
    ASSERT_NO_FATAL_FAILURE(allowPgConnections(dbPath, false));
    for (const char* path : {"/admin/", "/admin/school?name=%E7%94%B2%E5%A4%A7%E5%AD%A6"}) {
        const Reply down = staff.request(path);
        EXPECT_EQ(down.status, 503) << path << ": " << down.body;
        EXPECT_EQ(down.retryAfter, "5") << path;
        EXPECT_NE(down.body.find("数据库暂时无法访问"), std::string::npos) << down.body;
    }
    const Reply download = staff.request("/admin/export.csv");
    EXPECT_EQ(download.status, 503) << download.body;
    ASSERT_NO_FATAL_FAILURE(allowPgConnections(dbPath, true));
    // The readers connect again for the next page.
    const Reply back = staff.request("/admin/");
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_NE(back.body.find("甲大学"), std::string::npos);
    EXPECT_EQ(api("/api/v1/schools")["total"], 3);
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreViewsTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

}  // namespace
}  // namespace collector_test
