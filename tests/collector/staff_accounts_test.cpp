// Named staff accounts against the real collector on both stores: the user command, logins by
// name and role, a disable or a new password that stops a session at the next request (at
// either of two collectors on one PostgreSQL database), a PBKDF2 line rehashed to Argon2id at
// login, and the audit log with its page, CSV and bound.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audit_trail.h"
#include "collector_fixture.h"
#include "staff_client.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using namespace std::chrono_literals;

const std::string kCookieName = "__Host-netcheck_admin";
// Argon2id at the least memory the setting allows: the tests hash many passwords.
const std::string kHashMemory = "1024";

std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Ran {
    int status = -1;
    std::string out;  // stdout and stderr
};

// netcheck-collector with args, input on its standard input.
Ran runCollector(const std::string& folder, const std::vector<std::string>& args,
                 const std::string& input) {
    const std::string in = folder + "/stdin", out = folder + "/output";
    std::ofstream(in) << input;
    std::string command = COLLECTOR_BINARY;
    for (const std::string& a : args) command += " " + quoted(a);
    command += " < " + quoted(in) + " > " + quoted(out) + " 2>&1";
    Ran ran;
    ran.status = WEXITSTATUS(std::system(command.c_str()));
    ran.out = readFile(out);
    return ran;
}

std::string formOf(const std::string& account, const std::string& password) {
    const auto escaped = [](const std::string& s) {
        char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
        std::string text(e);
        curl_free(e);
        return text;
    };
    return "account=" + escaped(account) + "&password=" + escaped(password);
}

std::string cookieOf(const Fetched& login) {
    const std::size_t at = login.headers.find(kCookieName + "=");
    if (at == std::string::npos) return "";
    return login.headers.substr(at, login.headers.find(';', at) - at);
}

// Reports of campus A (Alpha School and Alpha Annex, exits 198.51.100.7 and .8, resolver
// 10.0.0.53) and campus B (Beta School, twice, from 203.0.113.0/24: once through 10.0.0.53,
// once through 10.9.9.53, its own), posted to at; the first report of each campus and B's group
// key as a query parameter.
struct Campuses {
    std::string alphaId, betaId, betaKeyParam;
};

// What of campus B a page, download or answer for campus A must not hold: its name, its
// exits, the resolver only it uses, a list of search hits. A marker that the request itself
// names (a search for it, shown again in the form) is left out for that request.
void expectNothingOfBeta(const std::string& path, const Fetched& page) {
    for (const char* marker : {"Beta School", "beta school", "203.0.113.7", "203.0.113.9",
                               "10.9.9.53", "search-hits"}) {
        if (path.find(marker) != std::string::npos) continue;
        EXPECT_EQ(page.body.find(marker), std::string::npos) << path << " holds " << marker;
    }
}

class StaffAccountsTest : public StoreTest {
  protected:
    std::string keyPath = dir.path + "/session.key";

    Ran user(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> all = {"user", "--db", dbPath, "--password-hash-memory",
                                        kHashMemory};
        all.insert(all.end(), args.begin(), args.end());
        return runCollector(dir.path, all, input);
    }
    void addUser(const std::string& name, const std::string& role, const std::string& password) {
        const Ran ran = user({"add", name, "--role", role}, password + "\n");
        ASSERT_EQ(ran.status, 0) << ran.out;
    }
    void startWithAccounts(CollectorProcess& into, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--staff-accounts",      "yes",
                                         "--session-key-file",    keyPath,
                                         "--password-hash-memory", kHashMemory};
        args.insert(args.end(), extra.begin(), extra.end());
        startInto(into, "127.0.0.1:0", args);
    }
    Fetched loginAt(const std::string& at, const std::string& account,
                    const std::string& password) {
        const std::string form = formOf(account, password);
        return fetch(at + "/admin/login", {"Origin: " + at}, &form);
    }
    Fetched get(const std::string& at, const std::string& path, const std::string& cookie) {
        return fetch(at + path, {"Cookie: " + cookie});
    }
    // A token file of one line per account named (token: the account's name, padded).
    std::string tokenFile(const std::vector<std::string>& accounts) {
        const std::string path = dir.path + "/api-tokens";
        std::string lines;
        for (const std::string& a : accounts) {
            const Ran line = runCollector(dir.path, {"hash-token", "--account", a, "script"},
                                          tokenOf(a) + "\n");
            EXPECT_EQ(line.status, 0) << line.out;
            lines += line.out;
        }
        std::ofstream(path) << lines;
        chmod(path.c_str(), 0600);
        return path;
    }
    static std::string tokenOf(const std::string& account) {
        return account + std::string(40, 'x');
    }
    long api(const std::string& at, const std::string& account) {
        return fetch(at + "/api/v1/schools", {"Authorization: Bearer " + tokenOf(account)}).status;
    }
    void postCampuses(const std::string& at, Campuses& out) {
        const auto body = [](const std::string& school, const std::string& exit,
                             const std::string& dns) {
            return R"j({"school":")j" + school + R"j(","local_ip":"10.1.2.3","public_ip":")j" +
                   exit + R"j(","configured_dns":")j" + dns +
                   R"j(","interfaces_info":"en0: 10.1.2.3",)j" +
                   R"j("routes":"","outbound_if":"en0 (10.1.2.3)","c4_result":"10.0.0.1 (未知)"})j";
        };
        Client client(at);
        for (const auto& [school, exit, dns] : std::vector<std::array<std::string, 3>>{
                 {"Alpha School", "198.51.100.7", "10.0.0.53"},
                 {"Alpha Annex", "198.51.100.8", "10.0.0.53"},
                 {"Beta School", "203.0.113.7", "10.0.0.53"},
                 {"Beta School", "203.0.113.9", "10.9.9.53"}})
            ASSERT_EQ(client.post("/api/client_submit", body(school, exit, dns)).status, 200);
        // The ids of each campus's reports, as the store holds them.
        std::string ids;
        for (auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
            ids = rows(
                "SELECT f.id, g.key FROM report_facts f JOIN school_names n ON n.id = f.name_id"
                " JOIN school_groups g ON g.id = n.group_id ORDER BY f.id");
            if (std::count(ids.begin(), ids.end(), '\n') == 4) break;
        }
        const std::vector<std::string> lines = collector_test::lines(ids);
        ASSERT_EQ(lines.size(), 4u) << ids;
        out.alphaId = lines[0].substr(0, lines[0].find('|'));
        out.betaId = lines[2].substr(0, lines[2].find('|'));
        const std::string betaKey = lines[2].substr(lines[2].find('|') + 1);
        char* escaped = curl_easy_escape(nullptr, betaKey.data(), static_cast<int>(betaKey.size()));
        out.betaKeyParam = escaped;
        curl_free(escaped);
    }
    // Campus A's pages, downloads and answers, open and refused (AScopedAccount... below).
    void walkCampusA(const std::string& at, const std::string& a, const Campuses& c) {
        const std::string betaBefore = std::to_string(std::stoll(c.betaId) - 1);
        for (const std::string& path : std::vector<std::string>{
                 "/admin/", "/admin/?page=2", "/admin/?q=Beta", "/admin/?q=" + c.betaId,
                 "/admin/?q=%23" + c.betaId, "/admin/?q=203.0.113.7", "/admin/?q=10.9.9.53",
                 "/admin/?from=2020-01-01&to=2099-12-31&sort=school", "/admin/daily.csv",
                 "/admin/daily.csv?q=Beta", "/admin/school?name=Alpha%20School",
                 "/admin/school?report=" + c.alphaId, "/admin/report?id=" + c.alphaId,
                 "/admin/report.csv?id=" + c.alphaId, "/admin/report-raw?id=" + c.alphaId,
                 "/admin/resolver?address=10.0.0.53", "/admin/resolver?address=10.0.0.53&after=1",
                 "/admin/resolver?address=10.0.0.53&before=999999", "/admin/schools.csv",
                 "/admin/schools.csv?q=Beta", "/admin/export.csv", "/admin/export.csv?q=Beta",
                 "/admin/export.csv?from=2020-01-01", "/admin/school-reports.csv?name=Alpha%20School",
                 "/admin/school-reports.csv?report=" + c.alphaId,
                 "/admin/school-dns.csv?name=Alpha%20School"}) {
            const Fetched page = get(at, path, a);
            EXPECT_EQ(page.status, 200) << path;
            expectNothingOfBeta(path, page);
        }
        // The counts are A's own: two reports in the chart, at the resolver both campuses use.
        EXPECT_NE(get(at, "/admin/", a).body.find("（共 2 份）"), std::string::npos);
        const Fetched shared = get(at, "/admin/resolver?address=10.0.0.53", a);
        EXPECT_NE(shared.body.find("用过它的学校 2 所；报告 2 份"), std::string::npos)
            << shared.body;
        std::vector<std::vector<std::string>> exported =
            parseCSV(get(at, "/admin/export.csv", a).body);
        while (!exported.empty() && exported.back().size() <= 1) exported.pop_back();
        EXPECT_EQ(exported.size(), 3u);  // the header and A's two reports

        // B's, by every parameter, and what does not exist: the same 403, word for word.
        const Fetched nothing = get(at, "/admin/report?id=999999", a);
        EXPECT_EQ(nothing.status, 403);
        for (const std::string& path : std::vector<std::string>{
                 "/admin/school?name=Beta%20School", "/admin/school?name=" + c.betaKeyParam,
                 "/admin/school?report=" + c.betaId,
                 "/admin/school?name=Alpha%20School&report=" + c.betaId,
                 "/admin/school?name=No%20Such%20School", "/admin/report?id=" + c.betaId,
                 "/admin/report.csv?id=" + c.betaId, "/admin/report-raw?id=" + c.betaId,
                 // The first of a repeated name counts, for the check as for the page.
                 "/admin/report?id=" + c.betaId + "&id=" + c.alphaId,
                 "/admin/resolver?address=10.9.9.53", "/admin/resolver?address=10.77.77.77",
                 "/admin/resolver?address=10.0.0.53&q=Beta",
                 "/admin/school-reports.csv?name=Beta%20School",
                 "/admin/school-reports.csv?report=" + c.betaId,
                 "/admin/school-reports.csv?name=No%20Such%20School",
                 "/admin/school-dns.csv?name=Beta%20School",
                 "/admin/school-dns.csv?report=" + c.betaId}) {
            const Fetched page = get(at, path, a);
            EXPECT_EQ(page.status, 403) << path;
            EXPECT_EQ(page.body, nothing.body) << path;
        }
        for (const char* path : {"/admin/audit", "/admin/audit.csv"}) {
            EXPECT_EQ(get(at, path, a).status, 403) << path;
        }
        ASSERT_NO_FATAL_FAILURE(walkCampusAByApi(at, a, c, betaBefore));
    }
    void walkCampusAByApi(const std::string& at, const std::string& a, const Campuses& c,
                          const std::string& betaBefore) {
        const auto call = [&](const std::string& path, const std::string& account) {
            return fetch(at + path, {"Authorization: Bearer " + tokenOf(account)});
        };
        // A cursor an admin was given at B's row of the list.
        const Fetched first = call("/api/v1/schools?sort=school&dir=desc&limit=1", "root");
        ASSERT_NE(first.body.find("Beta School"), std::string::npos) << first.body;
        const std::size_t at0 = first.body.find("\"next_cursor\":\"") + 15;
        const std::string betaCursor = first.body.substr(at0, first.body.find('"', at0) - at0);
        // The overview's pages go on from such a cursor too: A's rows after it, and none of B.
        for (const char* at_ : {"&after=", "&before="}) {
            const std::string path = "/admin/?sort=school&dir=desc" + std::string(at_) + betaCursor;
            const Fetched page = get(at, path, a);
            EXPECT_EQ(page.status, 200) << path;
            expectNothingOfBeta(path, page);
        }
        for (const std::string& path : std::vector<std::string>{
                 "/api/v1/schools", "/api/v1/schools?q=Beta", "/api/v1/schools?carrier=x",
                 "/api/v1/schools?from=2020-01-01&sort=reports",
                 "/api/v1/schools?sort=school&dir=desc&cursor=" + betaCursor,
                 "/api/v1/reports", "/api/v1/reports?after=" + betaBefore,
                 "/api/v1/reports?q=Beta", "/api/v1/school?name=Alpha%20School",
                 "/api/v1/school?report=" + c.alphaId, "/api/v1/resolver?address=10.0.0.53",
                 "/api/v1/resolver?address=10.0.0.53&limit=1&after=1",
                 "/api/v1/resolver?address=10.0.0.53&limit=1&before=999999"}) {
            const Fetched answer = call(path, "campus-a");
            EXPECT_EQ(answer.status, 200) << path << answer.body;
            expectNothingOfBeta(path, answer);
        }
        for (const char* list : {"/api/v1/schools", "/api/v1/schools?from=2020-01-01",
                                 "/api/v1/schools?q=alpha", "/api/v1/schools?q=al"}) {
            EXPECT_NE(call(list, "campus-a").body.find("\"total\":2"), std::string::npos) << list;
        }
        // A page of one school of A's two: the counts and the sums still A's whole.
        const Fetched onePage = call("/api/v1/resolver?address=10.0.0.53&limit=1", "campus-a");
        EXPECT_NE(onePage.body.find("\"reports\":2,"), std::string::npos) << onePage.body;
        EXPECT_NE(onePage.body.find("\"total_schools\":2,"), std::string::npos) << onePage.body;
        EXPECT_EQ(onePage.body.find("\"next_after\":null"), std::string::npos) << onePage.body;
        const Fetched none = call("/api/v1/school?name=No%20Such%20School", "campus-a");
        EXPECT_EQ(none.status, 403);
        for (const std::string& path : std::vector<std::string>{
                 "/api/v1/school?name=Beta%20School", "/api/v1/school?key=" + c.betaKeyParam,
                 "/api/v1/school?report=" + c.betaId, "/api/v1/school?report=999999",
                 "/api/v1/resolver?address=10.9.9.53", "/api/v1/resolver?address=10.77.77.77"}) {
            const Fetched answer = call(path, "campus-a");
            EXPECT_EQ(answer.status, 403) << path;
            EXPECT_EQ(answer.body, none.body) << path;
        }
        // The metrics are the scraper's, on their own listener: no token reaches them here.
        EXPECT_EQ(call("/metrics", "campus-a").status, 404);
    }
    // An SQL statement's rows as text, read by the test's own connection.
    std::string rows(const std::string& sql) {
        TestDb t;
        openStore(t);
        return rowsOf(*t.db, sql);
    }
};
INSTANTIATE_TEST_SUITE_P(BothStores, StaffAccountsTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

TEST_P(StaffAccountsTest, TheUserCommandChecksWhatItIsGiven) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "admin", "alice's long password"));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string said;
    };
    const std::string openFile = dir.path + "/open-password";
    std::ofstream(openFile) << "a password others may read\n";
    chmod(openFile.c_str(), 0644);
    const Case cases[] = {
        {{"add", "alice", "--role", "staff"}, "another long password\n", "already an account"},
        {{"add", "Bob", "--role", "staff"}, "another long password\n", "NAME is 1 to 64"},
        {{"add", "-x"}, "another long password\n", ""},
        {{"add", "bob", "--role", "root"}, "another long password\n", "admin or staff"},
        {{"add", "bob"}, "short\n", "at least 12"},
        {{"add", "bob"}, "", "no password given"},
        {{"add", "bob", "--password-file", openFile}, "", "0644"},
        {{"passwd", "carol"}, "another long password\n", "no account carol"},
        {{"disable", "carol"}, "", "no account carol"},
        {{"remove", "carol"}, "", "no account carol"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        const Ran ran = user(c.args, c.input);
        EXPECT_NE(ran.status, 0) << shown;
        EXPECT_NE(ran.out.find(c.said), std::string::npos) << shown << ": " << ran.out;
    }
    // Nothing of those was added; alice is as she was.
    const Ran list = user({"list"});
    ASSERT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("alice"), std::string::npos);
    EXPECT_NE(list.out.find("argon2id"), std::string::npos);
    EXPECT_EQ(list.out.find("bob"), std::string::npos) << list.out;
    // The stored line is Argon2id at the memory asked for, and no password is in it.
    const std::string hash = rows("SELECT password_hash FROM staff_accounts");
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=1024,t=2,p=1$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("alice's"), std::string::npos);
}

TEST_P(StaffAccountsTest, AccountsSignInByRoleAndADisableOrNewPasswordStopsTheirSessions) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "admin", "alice's long password"));
    const std::string bobFile = dir.path + "/bob-password";
    std::ofstream(bobFile) << "bob's long password\n";
    chmod(bobFile.c_str(), 0600);
    ASSERT_EQ(user({"add", "bob", "--role", "staff", "--password-file", bobFile}).status, 0);
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process));
    const std::string at = base();

    // A wrong password, an unknown name and an empty one are refused alike.
    for (const auto& [name, password] :
         std::vector<std::pair<std::string, std::string>>{{"alice", "bob's long password"},
                                                          {"nobody", "alice's long password"},
                                                          {"", "alice's long password"}}) {
        const Fetched refused = loginAt(at, name, password);
        EXPECT_EQ(refused.status, 403) << name;
        EXPECT_NE(refused.body.find("账号或密码不对"), std::string::npos) << name;
    }
    const std::string alice = cookieOf(loginAt(at, "alice", "alice's long password"));
    const std::string bob = cookieOf(loginAt(at, "bob", "bob's long password"));
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());
    EXPECT_EQ(get(at, "/admin/", bob).status, 200);
    // The audit log is for admins.
    EXPECT_EQ(get(at, "/admin/audit", alice).status, 200);
    EXPECT_EQ(get(at, "/admin/audit", bob).status, 403);
    EXPECT_EQ(get(at, "/admin/audit.csv", bob).status, 403);

    // Disabled: the session ends at the next request, and the right password no longer opens one.
    ASSERT_EQ(user({"disable", "bob"}).status, 0);
    EXPECT_EQ(get(at, "/admin/", bob).status, 303);
    EXPECT_EQ(loginAt(at, "bob", "bob's long password").status, 403);
    // Enabled again, the old session stays ended; a new login works.
    ASSERT_EQ(user({"enable", "bob"}).status, 0);
    EXPECT_EQ(get(at, "/admin/", bob).status, 303);
    const std::string bobAgain = cookieOf(loginAt(at, "bob", "bob's long password"));
    EXPECT_EQ(get(at, "/admin/", bobAgain).status, 200);

    // A new password ends the account's sessions, and only its own.
    ASSERT_EQ(user({"passwd", "bob"}, "bob's new long password\n").status, 0);
    EXPECT_EQ(get(at, "/admin/", bobAgain).status, 303);
    EXPECT_EQ(get(at, "/admin/", alice).status, 200);
    EXPECT_EQ(loginAt(at, "bob", "bob's long password").status, 403);
    EXPECT_EQ(loginAt(at, "bob", "bob's new long password").status, 303);

    // Removed: gone at once.
    ASSERT_EQ(user({"remove", "alice"}).status, 0);
    EXPECT_EQ(get(at, "/admin/", alice).status, 303);
}

TEST_P(StaffAccountsTest, APbkdf2LineStillSignsInAndIsRehashedToArgon2id) {
    // A line from hash-password, as an account kept from before Argon2id would hold.
    const Ran line = runCollector(dir.path, {"hash-password"}, "an old long password\n");
    ASSERT_EQ(line.status, 0) << line.out;
    const std::string pbkdf2 = line.out.substr(0, line.out.find('\n'));
    ASSERT_EQ(pbkdf2.rfind("pbkdf2-sha256$", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(addUser("old", "staff", "a placeholder password"));
    {
        std::string error;
        auto db = collector::openSqlConnection(dbPath, collector::SqlAccess::ReadWrite, error);
        ASSERT_NE(db, nullptr) << error;
        ASSERT_TRUE(collector::sqlRun(*db, "UPDATE staff_accounts SET password_hash = ?1",
                                      {collector::sqlText(pbkdf2)}));
    }
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process));
    EXPECT_EQ(loginAt(base(), "old", "not the old password").status, 403);
    EXPECT_EQ(rows("SELECT password_hash FROM staff_accounts"), pbkdf2 + "\n");
    const std::string cookie = cookieOf(loginAt(base(), "old", "an old long password"));
    ASSERT_FALSE(cookie.empty());
    // Written by the audit log's thread just after the reply.
    std::string stored;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        stored = rows("SELECT password_hash FROM staff_accounts");
        if (stored.rfind("$argon2id$", 0) == 0) break;
    }
    EXPECT_EQ(stored.rfind("$argon2id$v=19$m=1024,", 0), 0u) << stored;
    // The same password, the same session: a rehash is not a change of password.
    EXPECT_EQ(get(base(), "/admin/", cookie).status, 200);
    EXPECT_FALSE(cookieOf(loginAt(base(), "old", "an old long password")).empty());
}

TEST_P(StaffAccountsTest, TheAuditLogRecordsWhoDidWhatFromWhere) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "admin", "alice's long password"));
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process, {"--audit-retention-days", "30"}));
    const std::string at = base();
    const std::string alice = cookieOf(loginAt(at, "alice", "alice's long password"));
    ASSERT_FALSE(alice.empty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loginAt(at, "alice", "a wrong password!").status, 403);
    EXPECT_EQ(get(at, "/admin/export.csv?from=2020-01-01", alice).status, 200);
    EXPECT_EQ(get(at, "/admin/daily.csv", alice).status, 200);
    const std::string none;
    const Fetched out = fetch(at + "/admin/logout", {"Origin: " + at, "Cookie: " + alice}, &none);
    EXPECT_EQ(out.status, 303);
    const std::string again = cookieOf(loginAt(at, "alice", "alice's long password"));
    ASSERT_FALSE(again.empty());

    // Written off the request path: wait until the logout's row is there.
    const std::string sql =
        "SELECT account, client, action, detail, count FROM audit_log"
        " WHERE account NOT LIKE 'cli:%' ORDER BY id";
    std::string table;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        table = rows(sql);
        if (std::count(table.begin(), table.end(), '\n') >= 6) break;
    }
    EXPECT_EQ(table,
              "alice|127.0.0.1|login||1\n"
              "alice|127.0.0.1|login-failed||3\n"
              "alice|127.0.0.1|export|/admin/export.csv?from=2020-01-01|1\n"
              "alice|127.0.0.1|download|/admin/daily.csv|1\n"
              "alice|127.0.0.1|logout||1\n"
              "alice|127.0.0.1|login||1\n");
    EXPECT_NE(rows("SELECT account, action, detail FROM audit_log WHERE account LIKE 'cli:%'")
                  .find("|account-add|alice role admin"),
              std::string::npos);

    // The page and its CSV, filtered.
    const Fetched page = get(at, "/admin/audit?action=export", again);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/admin/export.csv?from=2020-01-01"), std::string::npos);
    EXPECT_EQ(page.body.find("login-failed"), std::string::npos);
    const Fetched csv = get(at, "/admin/audit.csv?action=login-failed", again);
    EXPECT_EQ(csv.status, 200);
    const std::vector<std::vector<std::string>> lines = parseCSV(csv.body);
    ASSERT_GE(lines.size(), 2u) << csv.body;
    EXPECT_TRUE(lines.size() == 2 || (lines.size() == 3 && lines[2].size() <= 1)) << csv.body;
    EXPECT_EQ(lines[1][2], "alice");
    EXPECT_EQ(lines[1][3], "127.0.0.1");
    EXPECT_EQ(lines[1][6], "3");
    EXPECT_EQ(get(at, "/admin/audit?from=yesterday", again).status, 400);
}

TEST_P(StaffAccountsTest, AnAccountsTokenStopsWhenTheAccountIsDisabledOrRemoved) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "staff", "alice's long password"));
    ASSERT_NO_FATAL_FAILURE(addUser("bob", "staff", "bob's long password"));
    const std::string tokens = tokenFile({"alice", "bob", "nobody"});
    EXPECT_NE(readFile(tokens).find(" @alice script\n"), std::string::npos) << readFile(tokens);
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process, {"--api-token-file", tokens}));
    const std::string at = base();
    EXPECT_EQ(api(at, "alice"), 200);
    EXPECT_EQ(api(at, "nobody"), 401);  // a line whose account does not exist
    ASSERT_EQ(user({"disable", "alice"}).status, 0);
    EXPECT_EQ(api(at, "alice"), 401);
    EXPECT_EQ(api(at, "bob"), 200);
    ASSERT_EQ(user({"enable", "alice"}).status, 0);
    EXPECT_EQ(api(at, "alice"), 200);
    // A new password is no reason to stop a script; a removal is.
    ASSERT_EQ(user({"passwd", "alice"}, "alice's new long password\n").status, 0);
    EXPECT_EQ(api(at, "alice"), 200);
    ASSERT_EQ(user({"remove", "alice"}).status, 0);
    EXPECT_EQ(api(at, "alice"), 401);

    // An export's first page through the API is audited with the token's account, however
    // the start is written; the later pages of one filter are counted in one row an hour (a
    // parameter the filter does not take makes no row of its own). Written in order: the last
    // row there, the others are too.
    for (const char* page : {"/api/v1/reports?limit=5", "/api/v1/reports?after=0&limit=3",
                             "/api/v1/reports?after=7", "/api/v1/reports?limit=2&after=9",
                             "/api/v1/reports?after=11&nonce=1",
                             "/api/v1/reports?after=9&verdict=ok"})
        EXPECT_EQ(fetch(at + page, {"Authorization: Bearer " + tokenOf("bob")}).status, 200)
            << page;
    std::string exports;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         exports.find("verdict=ok") == std::string::npos &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        exports = rows("SELECT account, client, action, detail, count FROM audit_log"
                       " WHERE action LIKE 'export%' ORDER BY id");
    EXPECT_EQ(exports,
              "bob|127.0.0.1|export|/api/v1/reports?limit=5|1\n"
              "bob|127.0.0.1|export|/api/v1/reports?after=0&limit=3|1\n"
              "bob|127.0.0.1|export-pages|/api/v1/reports|3\n"
              "bob|127.0.0.1|export-pages|/api/v1/reports?verdict=ok|1\n");
}

// Campus A's staff account against campus B's data, by every parameter a page, download or
// API request takes: only A's schools and counts come back, and a refusal reads the same
// whether B's record exists or not. An exit-address block is refused as a scope: the exits are
// what anyone's reports claim, so a report naming A from B's block would open A's pages to B.
TEST_P(StaffAccountsTest, AScopedAccountReachesNothingOfAnotherCampus) {
    ASSERT_NO_FATAL_FAILURE(addUser("root", "admin", "root's long password"));
    ASSERT_NO_FATAL_FAILURE(addUser("campus-a", "staff", "campus a's password"));
    ASSERT_NO_FATAL_FAILURE(addUser("campus-b", "staff", "campus b's password"));
    ASSERT_EQ(user({"scope", "campus-a", "--schools", "Alpha School,Alpha Annex"}).status, 0);
    EXPECT_NE(user({"scope", "campus-b", "--exit-blocks", "203.0.113.0/24"}).status, 0);
    ASSERT_EQ(user({"scope", "campus-b", "--schools", "Beta School"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(
        startWithAccounts(process, {"--api-token-file", tokenFile({"campus-a", "root"})}));
    const std::string at = base();
    Campuses c;
    ASSERT_NO_FATAL_FAILURE(postCampuses(at, c));
    const std::string a = cookieOf(loginAt(at, "campus-a", "campus a's password"));
    ASSERT_FALSE(a.empty());
    ASSERT_NO_FATAL_FAILURE(walkCampusA(at, a, c));

    // B by its list sees B and not A; an admin sees both.
    const std::string b = cookieOf(loginAt(at, "campus-b", "campus b's password"));
    EXPECT_EQ(get(at, "/admin/school?report=" + c.betaId, b).status, 200);
    EXPECT_EQ(get(at, "/admin/school?report=" + c.alphaId, b).status, 403);
    const Fetched bHome = get(at, "/admin/", b);
    EXPECT_NE(bHome.body.find("Beta School"), std::string::npos);
    EXPECT_EQ(bHome.body.find("Alpha"), std::string::npos);
    const std::string root = cookieOf(loginAt(at, "root", "root's long password"));
    EXPECT_EQ(get(at, "/admin/school?report=" + c.betaId, root).status, 200);
    const Fetched shared = get(at, "/admin/resolver?address=10.0.0.53", root);
    EXPECT_NE(shared.body.find("Beta School"), std::string::npos);
    EXPECT_NE(shared.body.find("报告 3 份"), std::string::npos);
    EXPECT_NE(get(at, "/admin/export.csv", root).body.find("203.0.113.9"), std::string::npos);
    const Fetched all = fetch(at + "/api/v1/schools", {"Authorization: Bearer " + tokenOf("root")});
    EXPECT_NE(all.body.find("\"total\":3"), std::string::npos) << all.body;
    // The scope is the account's row: widened to all, A sees B at the next login.
    ASSERT_EQ(user({"scope", "campus-a", "--all"}).status, 0);
    EXPECT_EQ(get(at, "/admin/", a).status, 303);
    const std::string wide = cookieOf(loginAt(at, "campus-a", "campus a's password"));
    EXPECT_EQ(get(at, "/admin/report?id=" + c.betaId, wide).status, 200);
}

// A form's %FF is not UTF-8, which PostgreSQL compares with no text: a name no account can have
// is refused like a wrong password, not as the database being out of reach, and such bytes (in
// the name, or raw in a download's address) reach the audit log all the same.
TEST_P(StaffAccountsTest, BytesThatAreNotUtf8AreRefusedAndAuditedLikeAnyOther) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "admin", "alice's long password"));
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process));
    const std::string at = base();
    for (const std::string& name :
         std::vector<std::string>{"%FF%FEalice", "alice%0A", std::string(65, 'a')}) {
        const std::string form = "account=" + name + "&password=x";
        EXPECT_EQ(fetch(at + "/admin/login", {"Origin: " + at}, &form).status, 403) << name;
    }
    const std::string alice = cookieOf(loginAt(at, "alice", "alice's long password"));
    ASSERT_FALSE(alice.empty());
    EXPECT_EQ(get(at, "/admin/daily.csv?x=\xff\xfe", alice).status, 200);
    const std::string sql = "SELECT action, count FROM audit_log"
                            " WHERE action IN ('login-failed', 'download') ORDER BY id";
    std::string table;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        table = rows(sql);
        if (table.find("download") != std::string::npos) break;
    }
    EXPECT_EQ(table, "login-failed|3\ndownload|1\n");
}

// The bound, through the trail itself: a flood of failures from ever new addresses.
TEST_P(StaffAccountsTest, FailedLoginsFromAnyNumberOfAddressesAddABoundedNumberOfRows) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "admin", "alice's long password"));
    {
        collector::AuditTrail trail;
        trail.now = [] { return std::int64_t{1800000000}; };  // one hour for the whole flood
        collector::startAuditTrail(trail, dbPath, 30);
        for (int i = 0; i < 1000; ++i) {
            collector::auditFailedLogin(trail, "alice", "10.0." + std::to_string(i / 250) + "." +
                                                            std::to_string(i % 250));
            // The queue is bounded too; this test is of the rows, so it lets the writer keep up.
            if (i % 100 == 99) std::this_thread::sleep_for(100ms);
        }
        collector::auditFailedLogin(trail, "alice", "10.0.0.1");
        collector::stopAuditTrail(trail);
    }
    // A row for each of the first addresses, one for all the others.
    EXPECT_EQ(rows("SELECT count(*) FROM audit_log WHERE action = 'login-failed'"),
              std::to_string(collector::AuditTrail::kMaxFailureClients + 1) + "\n");
    EXPECT_EQ(rows("SELECT count FROM audit_log WHERE client = '*'"),
              std::to_string(1000 - collector::AuditTrail::kMaxFailureClients) + "\n");
    EXPECT_EQ(rows("SELECT sum(count) FROM audit_log WHERE action = 'login-failed'"), "1001\n");
    EXPECT_EQ(rows("SELECT count FROM audit_log WHERE client = '10.0.0.1'"), "2\n");
}

// Two collectors on one PostgreSQL database: a session opened at one holds at the other, and a
// disable made with the user command stops it at both.
class SharedAccountsTest : public StaffAccountsTest {};
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SharedAccountsTest, ::testing::Values(Engine::Postgres),
                         engineName);

TEST_P(SharedAccountsTest, ADisableStopsTheSessionAndTokensAtBothCollectors) {
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "staff", "alice's long password"));
    const std::string tokens = tokenFile({"alice"});
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process, {"--api-token-file", tokens}));
    const std::string first = base();
    CollectorProcess other;
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(other, {"--api-token-file", tokens}));
    const std::string second = base();
    const std::string cookie = cookieOf(loginAt(first, "alice", "alice's long password"));
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(get(second, "/admin/", cookie).status, 200);
    EXPECT_EQ(api(second, "alice"), 200);
    ASSERT_EQ(user({"disable", "alice"}).status, 0);
    // At once: each request reads the account's row.
    EXPECT_EQ(get(second, "/admin/", cookie).status, 303);
    EXPECT_EQ(get(first, "/admin/", cookie).status, 303);
    EXPECT_EQ(api(second, "alice"), 401);
    EXPECT_EQ(api(first, "alice"), 401);
}

// The pages read a streaming standby (db-read) while the accounts' rows are read on the
// primary: a disable stops the session and the token at once while the standby's replay is
// paused, and still once the standby is stopped; the pages themselves keep reading the standby.
class ReplicaAccountsTest : public StaffAccountsTest {};
INSTANTIATE_TEST_SUITE_P(PostgreSQL, ReplicaAccountsTest, ::testing::Values(Engine::Postgres),
                         engineName);

TEST_P(ReplicaAccountsTest, ADisableIsSeenAtOnceWhileTheReplicaLagsOrIsStopped) {
    netcheck::test::PgServer primary, standby;
    ASSERT_TRUE(primary.start()) << primary.error();
    ASSERT_TRUE(standby.startStandbyOf(primary)) << standby.error();
    dbPath = primary.uri();
    ASSERT_NO_FATAL_FAILURE(addUser("alice", "staff", "alice's long password"));
    ASSERT_NO_FATAL_FAILURE(addUser("bob", "staff", "bob's long password"));
    const std::string tokens = tokenFile({"alice", "bob"});
    ASSERT_NO_FATAL_FAILURE(
        startWithAccounts(process, {"--api-token-file", tokens, "--db-read", standby.uri()}));
    const std::string cookie = cookieOf(loginAt(base(), "alice", "alice's long password"));
    ASSERT_FALSE(cookie.empty()) << stderrText();
    // The standby has replayed the schema and the accounts (bounded).
    long page = 0;
    for (int i = 0; i < 200 && (page = get(base(), "/admin/", cookie).status) != 200; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(page, 200) << stderrText();
    EXPECT_EQ(api(base(), "alice"), 200);

    bool ok = false;
    const std::string paused = standby.psql("SELECT pg_wal_replay_pause()", &ok);
    ASSERT_TRUE(ok) << paused;
    ASSERT_EQ(user({"disable", "alice"}).status, 0);
    EXPECT_EQ(standby.psql("SELECT disabled FROM staff_accounts WHERE name = 'alice'", &ok),
              "0\n")
        << "the standby was to lag behind the disable";
    EXPECT_EQ(get(base(), "/admin/", cookie).status, 303);
    EXPECT_EQ(api(base(), "alice"), 401);
    // Another account's answer still comes from the standby.
    EXPECT_EQ(api(base(), "bob"), 200);

    standby.stop("fast");
    EXPECT_EQ(api(base(), "alice"), 401);
    EXPECT_EQ(api(base(), "bob"), 503);
    EXPECT_EQ(fetch(base() + "/healthz", {}).status, 200);
}

}  // namespace
}  // namespace collector_test
