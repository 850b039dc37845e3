// Marks on a resolver against the real collector on both stores: set from a school page's form
// by a signed-in account within its scope, shown with who and when on the pages and in the API,
// every change kept and audited; forged, cross-origin and hostile posts refused with nothing
// written; on PostgreSQL a mark set at one collector seen at the other.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.h"
#include "staff_client.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

using namespace std::chrono_literals;

// Runs the collector binary as its own process and drives it over HTTP, checking each effect in up
// to three places: the HTML pages, the JSON API and the rows in the database. A test adds the
// accounts with the user command, starts the collector, posts one report per school and waits for
// the summaries, since a mark is taken only for a resolver the school has used. It then logs in
// for a cookie and reads the hidden school and token fields from the school page; cookie, Origin
// and token together make a mark's form acceptable. Helpers take the collector's address as an
// argument, so the same ones serve the test with two collectors.
const std::string kCookieName = "__Host-netcheck_admin";
const std::string kHashMemory = "1024";  // Argon2id's least: the tests hash several passwords
const std::string kResolver = "10.0.0.53";

// Wraps an argument in single quotes, where the shell takes everything literally. A quote inside
// has to close the string, add an escaped quote and open it again, so a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Percent-encodes a form value so that an & or = inside it cannot split the form. curl allocates
// the text, so it is copied before curl_free releases it.
std::string escaped(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string text(e);
    curl_free(e);
    return text;
}

// The value of the first hidden field NAME in a page's form ("" when there is none).
std::string fieldOf(const std::string& page, const std::string& name) {
    // Matches only when value follows name directly in the tag; a template that orders its
    // attributes otherwise gives "". The value comes back as written in the HTML, with entities
    // left undecoded.
    const std::string mark = "name=\"" + name + "\" value=\"";
    const std::size_t at = page.find(mark);
    if (at == std::string::npos) return "";
    const std::size_t from = at + mark.size();
    return page.substr(from, page.find('"', from) - from);
}

// Cuts the name=value pair out of the login's reply headers, stopping before the first attribute,
// so it can be sent back as a Cookie header as it is. A refused login sets no such cookie and
// gives "".
std::string cookieOf(const Fetched& login) {
    const std::size_t at = login.headers.find(kCookieName + "=");
    if (at == std::string::npos) return "";
    return login.headers.substr(at, login.headers.find(';', at) - at);
}

// Both schools report the same resolver, so its page covers two schools while a mark belongs to
// one. The name goes into the JSON unescaped, so it must hold no quote or backslash. The raw
// strings need the j delimiter because the text itself contains )" after the interface's address.
std::string reportOf(const std::string& school) {
    return R"j({"school":")j" + school +
           R"j(","local_ip":"10.1.2.3","public_ip":"198.51.100.7","configured_dns":")j" +
           kResolver +
           R"j(","interfaces_info":"en0: 10.1.2.3","routes":"","outbound_if":"en0 (10.1.2.3)",)j"
           R"j("c4_result":"10.0.0.1 (未知)"})j";
}

class ResolverMarksTest : public StoreTest {
  protected:
    // Each collector the fixture starts gets this same key file, and a cookie issued by one is
    // presented to the other in the two-collector test.
    std::string keyPath = dir.path + "/session.key";

    int user(const std::vector<std::string>& args, const std::string& input = "") {
        // The temporary stream is closed at the end of this statement, so the input is on disk
        // before the command reads it. It is rewritten on each call, so an earlier password is
        // never fed to a later command.
        std::ofstream(dir.path + "/stdin") << input;
        std::string command = std::string(COLLECTOR_BINARY) + " user --db " + shellQuoted(dbPath) +
                              " --password-hash-memory " + kHashMemory;
        for (const std::string& a : args) command += " " + shellQuoted(a);
        command += " < " + shellQuoted(dir.path + "/stdin") + " > /dev/null 2>&1";
        return WEXITSTATUS(std::system(command.c_str()));
    }
    // root (admin), alice (staff of Alpha School) and bob (staff of Beta School).
    void addAccounts() {
        ASSERT_EQ(user({"add", "root", "--role", "admin"}, "root's long password\n"), 0);
        ASSERT_EQ(user({"add", "alice", "--role", "staff"}, "alice's long password\n"), 0);
        ASSERT_EQ(user({"add", "bob", "--role", "staff"}, "bob's long password!\n"), 0);
        // The scopes make the out-of-scope case possible: bob has a valid session and token, yet
        // Alpha School is not his. root is an admin and is given no scope.
        ASSERT_EQ(user({"scope", "alice", "--schools", "Alpha School"}), 0);
        ASSERT_EQ(user({"scope", "bob", "--schools", "Beta School"}), 0);
    }
    std::string tokenFile() {
        const std::string path = dir.path + "/api-tokens";
        // The same 48 characters that api() sends as its bearer token; the two must change
        // together.
        std::ofstream(dir.path + "/token") << std::string(48, 'r') << "\n";
        const std::string command = std::string(COLLECTOR_BINARY) +
                                    " hash-token --account root script < " +
                                    shellQuoted(dir.path + "/token") + " > " + shellQuoted(path);
        EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
        // The shell's redirection creates the file with whatever mode the umask leaves, so it is
        // narrowed to its owner before a collector is given the path.
        chmod(path.c_str(), 0600);
        return path;
    }
    void startWithAccounts(CollectorProcess& into) {
        // Port 0 lets the system pick a free port, so two collectors can run side by side; the
        // address is read from base() afterwards.
        startInto(into, "127.0.0.1:0",
                  {"--staff-accounts", "yes", "--session-key-file", keyPath,
                   "--password-hash-memory", kHashMemory, "--api-token-file", tokenFile()});
    }
    std::string login(const std::string& at, const std::string& account,
                      const std::string& password) {
        const std::string form = "account=" + escaped(account) + "&password=" + escaped(password);
        return cookieOf(fetch(at + "/admin/login", {"Origin: " + at}, &form));
    }
    Fetched get(const std::string& at, const std::string& path, const std::string& cookie) {
        return fetch(at + path, {"Cookie: " + cookie});
    }
    nlohmann::json api(const std::string& at, const std::string& path) {
        const Fetched f = fetch(at + path, {"Authorization: Bearer " + std::string(48, 'r')});
        EXPECT_EQ(f.status, 200) << path << f.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
        // throw, and the status check above has already printed the path and body.
        return nlohmann::json::parse(f.body, nullptr, false);
    }
    Fetched mark(const std::string& at, const std::vector<std::string>& headers,
                 const std::string& form) {
        return fetch(at + "/admin/mark", headers, &form);
    }
    // Opens a new connection for each call, so it sees what the collector has committed and holds
    // nothing open between polls.
    std::string rows(const std::string& sql) {
        TestDb t;
        openStore(t);
        return rowsOf(*t.db, sql);
    }
    void postReports(const std::string& at) {
        Client client(at);
        for (const char* school : {"Alpha School", "Beta School"})
            ASSERT_EQ(client.post("/api/client_submit", reportOf(school)).status, 200);
        // A 200 comes before the summaries are written, so this polls every 50 ms for up to 30 s.
        // Two schools at one resolver make two rows, and rowsOf ends each row with a newline.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
            if (rows("SELECT count(*) FROM resolver_totals") == "2\n") return;
        FAIL() << "the reports were not summarised";
    }
};
INSTANTIATE_TEST_SUITE_P(BothStores, ResolverMarksTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// The steps build on one another: one mark set, a run of refusals, a second mark, then a clear.
// The row counts are exact, so a step added in between changes the numbers expected after it.
TEST_P(ResolverMarksTest, AStaffMemberMarksAResolverAndEveryPageAndTheApiSayWhoAndWhen) {
    ASSERT_NO_FATAL_FAILURE(addAccounts());
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process));
    const std::string at = base();
    ASSERT_NO_FATAL_FAILURE(postReports(at));
    const std::string alice = login(at, "alice", "alice's long password");
    ASSERT_FALSE(alice.empty());
    const Fetched page = get(at, "/admin/school?name=Alpha%20School", alice);
    ASSERT_EQ(page.status, 200);
    const std::string token = fieldOf(page.body, "token"), school = fieldOf(page.body, "school");
    // The forged token below has this same length, so it is refused for its value and not for its
    // size.
    ASSERT_EQ(token.size(), 64u) << page.body;
    ASSERT_FALSE(school.empty());
    const std::string fields = "school=" + escaped(school) + "&resolver=" + kResolver;
    const std::string back = escaped("/admin/school?name=Alpha%20School");
    const std::vector<std::string> same = {"Origin: " + at, "Cookie: " + alice};

    // Holds each character that HTML gives a meaning to, and a tab. The tab is accepted and shown
    // as a space, while the other control characters tried below are refused.
    const std::string hostile = "<b>在查</b> \"x\" & 'y'\tnext line";
    const Fetched set = mark(
        at, same,
        fields + "&state=handling&note=" + escaped(hostile) + "&token=" + token + "&back=" + back);
    EXPECT_EQ(set.status, 303) << set.body;
    EXPECT_NE(set.headers.find("Location: /admin/school?name=Alpha%20School"), std::string::npos)
        << set.headers;
    const Fetched shown = get(at, "/admin/school?name=Alpha%20School", alice);
    EXPECT_NE(shown.body.find("处理中"), std::string::npos);
    EXPECT_NE(shown.body.find("&lt;b&gt;在查&lt;/b&gt; &quot;x&quot; &amp; &#39;y&#39; next line"),
              std::string::npos)
        << shown.body;
    // Finding the escaped text does not rule out a raw copy elsewhere on the page, so that is
    // checked separately.
    EXPECT_EQ(shown.body.find("<b>在查"), std::string::npos);
    EXPECT_NE(shown.body.find("alice 标于"), std::string::npos);

    // Refused, each with nothing written: another site, no origin, a forged or another
    // session's token, no session, another campus's account, and what the form cannot hold.
    const std::string bob = login(at, "bob", "bob's long password!");
    // Read from the page of bob's own school, as Alpha School's is closed to him. The token is
    // therefore right for his session, and the out-of-scope post can fail on scope alone.
    const std::string bobToken =
        fieldOf(get(at, "/admin/school?name=Beta%20School", bob).body, "token");
    ASSERT_EQ(bobToken.size(), 64u);
    const std::string ok = "&state=mended&note=x&back=" + back;
    struct Refused {
        const char* what;
        std::vector<std::string> headers;
        std::string form;
        long status;
    };
    // Each case spoils one part of a post that would otherwise pass. 403 answers who or where it
    // came from, 400 a note or state the form cannot hold, 404 a resolver absent from the school's
    // reports. The note of 501 characters is one over the limit; %C2%85 is valid UTF-8 for a
    // control character, U+0085, while the byte FF never occurs in UTF-8.
    const std::vector<Refused> refused = {
        {"another site",
         {"Origin: https://evil.example", "Cookie: " + alice},
         fields + ok + "&token=" + token,
         403},
        {"no Origin", {"Cookie: " + alice}, fields + ok + "&token=" + token, 403},
        {"null Origin, cross-site",
         {"Origin: null", "Sec-Fetch-Site: cross-site", "Cookie: " + alice},
         fields + ok + "&token=" + token,
         403},
        {"forged token", same, fields + ok + "&token=" + std::string(64, '0'), 403},
        {"no token", same, fields + ok, 403},
        {"another session's token", same, fields + ok + "&token=" + bobToken, 403},
        {"no session", {"Origin: " + at}, fields + ok + "&token=" + token, 403},
        {"out of scope",
         {"Origin: " + at, "Cookie: " + bob},
         fields + ok + "&token=" + bobToken,
         403},
        {"overlong note", same,
         fields + "&state=mended&token=" + token + "&note=" + escaped(std::string(501, 'x')), 400},
        {"control character", same, fields + "&state=mended&token=" + token + "&note=a%07b", 400},
        {"C1 control", same, fields + "&state=mended&token=" + token + "&note=a%C2%85b", 400},
        {"not UTF-8", same, fields + "&state=mended&token=" + token + "&note=a%FFb", 400},
        {"no such state", same, fields + "&state=fixed&note=x&token=" + token, 400},
        {"a resolver the school never used", same,
         "school=" + escaped(school) + "&resolver=10.9.9.9" + ok + "&token=" + token, 404},
    };
    for (const Refused& r : refused) {
        const Fetched f = mark(at, r.headers, r.form);
        EXPECT_EQ(f.status, r.status) << r.what << ": " << f.body;
    }
    // The one row is the handling mark set earlier, so a single count after the loop covers every
    // refusal.
    EXPECT_EQ(rows("SELECT count(*) FROM resolver_marks"), "1\n");

    // 已修复 with the longest note, then cleared: each change a row, each audited.
    std::string note;
    // Each of these characters takes three bytes in UTF-8, so the note is 500 characters but 1500
    // bytes. Its acceptance shows that the limit counts characters.
    for (int i = 0; i < 500; ++i) note += "修";
    EXPECT_EQ(
        mark(at, same, fields + "&state=mended&note=" + escaped(note) + "&token=" + token).status,
        303);
    // An admin is needed here: alice's scope would leave only Alpha School's report in the counts,
    // not the two expected below.
    const std::string root = login(at, "root", "root's long password");
    const Fetched resolver = get(at, "/admin/resolver?address=" + kResolver, root);
    EXPECT_NE(resolver.body.find("标为已修复的前后"), std::string::npos);
    // Every report is of today, the mark's day: none before it, both schools' from it on.
    EXPECT_NE(resolver.body.find("<li id=\"mended-before\">之前 没有报告</li>"), std::string::npos)
        << resolver.body;
    EXPECT_NE(resolver.body.find("<li id=\"mended-after\">当天起 2 份："), std::string::npos);
    EXPECT_NE(resolver.body.find("class=\"mark-day\""), std::string::npos);
    EXPECT_NE(get(at, "/admin/", alice).body.find("已修复"), std::string::npos);
    const nlohmann::json api1 = api(at, "/api/v1/school?name=Alpha%20School");
    ASSERT_TRUE(api1.contains("resolvers")) << api1.dump();
    // Alpha School's only report names one resolver, so index 0 is the marked one.
    const nlohmann::json m = api1["resolvers"][0]["mark"];
    EXPECT_EQ(m.value("state", ""), "mended") << m.dump();
    EXPECT_EQ(m.value("account", ""), "alice");
    EXPECT_EQ(m.value("note", ""), note);
    EXPECT_FALSE(m.value("at", "").empty());
    const nlohmann::json api2 = api(at, "/api/v1/resolver?address=" + kResolver);
    int marked = 0;
    // Counting the marks that are not null avoids relying on the order of the schools: Alpha
    // School's counts 1, Beta School's 0.
    for (const auto& s : api2["schools"]) marked += s["mark"].is_null() ? 0 : 1;
    EXPECT_EQ(marked, 1) << api2.dump();

    EXPECT_EQ(mark(at, same, fields + "&state=clear&note=&token=" + token).status, 303);
    EXPECT_TRUE(api(at, "/api/v1/school?name=Alpha%20School")["resolvers"][0]["mark"].is_null());
    EXPECT_EQ(get(at, "/admin/school?name=Alpha%20School", alice).body.find("mark-by"),
              std::string::npos);
    // Clearing adds a row with an empty state and leaves the earlier rows as they were, so the
    // history can still be read after the mark is gone from the pages.
    EXPECT_EQ(rows("SELECT state, account FROM resolver_marks ORDER BY id"),
              "handling|alice\nmended|alice\n|alice\n");
    EXPECT_EQ(rows("SELECT account, client FROM audit_log WHERE action = 'mark'"),
              "alice|127.0.0.1\nalice|127.0.0.1\nalice|127.0.0.1\n");
    // Only the start of the note is matched, so the check holds even if the audit detail keeps
    // less than all 500 characters.
    EXPECT_EQ(rows("SELECT count(*) FROM audit_log WHERE action = 'mark' AND detail LIKE"
                   " '%resolver=10.0.0.53 state=mended note=修修%'"),
              "1\n");
}

// Two collectors on one database: a mark set at one is on the other's pages and API.
class SharedMarksTest : public ResolverMarksTest {};
// The subclass gives this test a suite name of its own, so it can be instantiated for PostgreSQL
// alone. Tests defined on the parent suite are not run again under it.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SharedMarksTest, ::testing::Values(Engine::Postgres),
                         engineName);

TEST_P(SharedMarksTest, AMarkSetAtOneCollectorIsSeenAtTheOther) {
    ASSERT_NO_FATAL_FAILURE(addAccounts());
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(process));
    // Taken before the second collector starts, because base() is read again after that for the
    // other's address.
    const std::string first = base();
    CollectorProcess other;
    ASSERT_NO_FATAL_FAILURE(startWithAccounts(other));
    const std::string second = base();
    ASSERT_NO_FATAL_FAILURE(postReports(first));
    const std::string alice = login(first, "alice", "alice's long password");
    const Fetched page = get(first, "/admin/school?name=Alpha%20School", alice);
    const std::string form = "school=" + escaped(fieldOf(page.body, "school")) +
                             "&resolver=" + kResolver +
                             "&state=handling&note=on%20it&token=" + fieldOf(page.body, "token");
    EXPECT_EQ(mark(first, {"Origin: " + first, "Cookie: " + alice}, form).status, 303);
    // The cookie was issued by the first collector and no login is made at the second, so this
    // also relies on the session being accepted there.
    const Fetched there = get(second, "/admin/school?name=Alpha%20School", alice);
    EXPECT_NE(there.body.find("on it"), std::string::npos);
    EXPECT_NE(there.body.find("alice 标于"), std::string::npos);
    EXPECT_EQ(api(second, "/api/v1/school?name=Alpha%20School")["resolvers"][0]["mark"]["state"],
              "handling");
}

}  // namespace
}  // namespace collector_test
