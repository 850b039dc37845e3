// The ways into the service as people arrive: a link to a staff page shared in a chat, which
// must survive the login (and only ever lead back into this site's staff pages), "/admin"
// typed without its slash, the front page students open, the agent builds it offers, and the
// error pages people and scripts see.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "collector_fixture.h"
#include "staff_client.h"

namespace collector_test {
namespace {

// The password goes into a single-quoted shell word and, unencoded, into the login form's body, so
// it must hold no quote and nothing a form would have to escape.
const std::string kPassword = "entry-password";
const std::string kCookieName = "__Host-netcheck_admin";

// Matches the name without regard to case at the start of the headers or after a CR LF, and
// returns the first match's value up to the line end. A header that is absent and one that is
// empty both give an empty string. The name goes into the pattern unescaped, so it must hold no
// regex signs.
std::string headerValue(const std::string& headers, const std::string& name) {
    const std::regex line("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(headers, m, line) ? m[2].str() : "";
}

// Writes the digest as two lower-case hex digits a byte, 64 characters in all, which is the form
// the tests look for on the front page.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    // Two digits and the terminating NUL that snprintf adds.
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

class EntryPointsTest : public CollectorTest {
  protected:
    // The path alone; a test that wants the folder makes it before the start.
    std::string downloads = dir.path + "/downloads";

    // Has the collector binary hash the password it reads on stdin, closes the file to other users
    // with chmod, and starts the service on a free port with that file. The extra arguments follow
    // the password file's. An assertion that fails here ends this helper, not the test that called
    // it.
    void startWithStaff(const std::vector<std::string>& extra = {}) {
        const std::string password = dir.path + "/admin-password";
        const std::string command = "printf '%s\\n' '" + kPassword + "' | " + COLLECTOR_BINARY +
                                    " --hash-password > " + password + " && chmod 600 " + password;
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::vector<std::string> args = {"--admin-password-file", password};
        args.insert(args.end(), extra.begin(), extra.end());
        start("127.0.0.1:0", args);
    }

    // Posts the login form with the service's own address as Origin. The next value is joined on
    // as it stands, so the caller must have percent-encoded it already; that lets the cases below
    // choose the exact bytes sent.
    Fetched logIn(const std::string& next) {
        const std::string form = "password=" + kPassword + "&next=" + next;
        return fetch(base() + "/admin/login", {"Origin: " + base()}, &form);
    }
};

// A link shared in a chat: out, the page sends the browser to the login with the way back, and
// the login returns there; a target that would leave the staff pages lands on the overview.
TEST_F(EntryPointsTest, TheLoginReturnsToThePageThatAskedForItAndNowhereElse) {
    startWithStaff();
    // The school name is percent-encoded UTF-8 and the query has an ampersand, so the round trip
    // has to get both the HTML escaping and the form encoding right.
    const std::string deep = "/admin/school?name=%E7%AC%AC%E4%B8%80%E4%B8%AD%E5%AD%A6&page=2";
    const Fetched out = fetch(base() + deep, {});
    EXPECT_EQ(out.status, 303);
    const std::string login = headerValue(out.headers, "Location");
    // rfind from position 0 finds the text at the very start or not at all, so this is a prefix
    // test. It stops the test because the next request is built from this Location.
    ASSERT_EQ(login.rfind("/admin/login?next=", 0), 0u) << login;
    // The login form carries it.
    const Fetched form = fetch(base() + login, {});
    EXPECT_EQ(form.status, 200);
    // Inside an HTML attribute the ampersand stands as &amp;, which a browser turns back before
    // posting.
    EXPECT_NE(form.body.find("name=\"next\" value=\"" +
                             std::regex_replace(deep, std::regex("&"), "&amp;") + "\""),
              std::string::npos)
        << form.body;
    // Posted back (the form's value, encoded as a browser does), the login goes there.
    CURL* curl = curl_easy_init();
    // The percent signs are escaped too: %E7 travels as %25E7, and decoding once on the server
    // gives back the link exactly as it was. The string belongs to libcurl, hence curl_free, and
    // logIn has its own std::string copy by then.
    char* e = curl_easy_escape(curl, deep.data(), static_cast<int>(deep.size()));
    const Fetched in = logIn(e);
    curl_free(e);
    curl_easy_cleanup(curl);
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(headerValue(in.headers, "Location"), deep);

    struct Case {
        const char* next;  // as the form body carries it
        const char* to;
    };
    // The first two are ordinary staff pages and come back unchanged; the rest fall back to the
    // overview. The value is decoded once, so %252e%252e arrives as %2e%2e, which a browser would
    // still read as dots. %2Fadminx shows that the prefix must end in its slash, and raw UTF-8 or
    // a bad escape is refused where the properly encoded name above was accepted.
    const Case cases[] = {
        {"%2Fadmin%2Freport%3Fid%3D3", "/admin/report?id=3"},
        {"%2Fadmin%2Fdaily.csv", "/admin/daily.csv"},
        {"", "/admin/"},
        {"%2F%2Fevil.example", "/admin/"},
        {"%2F%5Cevil.example", "/admin/"},
        {"https%3A%2F%2Fevil.example%2Fadmin%2F", "/admin/"},
        {"%2F%2Fevil.example%2Fadmin%2F", "/admin/"},
        {"%2Fadmin%2F%5C%5Cevil.example", "/admin/"},
        {"%2Fadmin%2F..%2F..%2Fevil", "/admin/"},
        {"%2Fadmin%2F%252e%252e%2Fevil", "/admin/"},
        {"%252F%252Fevil.example", "/admin/"},
        {"%2Fadmin%2F%0D%0ASet-Cookie%3A%20x%3D1", "/admin/"},
        {"%2Fadmin%2F%0Aevil", "/admin/"},
        {"%2Fadmin%2F%09x", "/admin/"},
        {"%2Fadmin%2F%20x", "/admin/"},
        {"%2Fadmin%2F%E4%B8%AD", "/admin/"},
        {"%2Fadmin%2F%25zz", "/admin/"},
        {"javascript%3Aalert(1)", "/admin/"},
        {"%2Fadmin%2Flogin%3Fnext%3D%2F%2Fevil", "/admin/"},
        {"%2Fadminx", "/admin/"},
        {"%2F", "/admin/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        const Fetched reply = logIn(c.next);
        // A target that is turned down does not turn down the login: the password was right, so
        // the reply is still a redirect with a session cookie.
        EXPECT_EQ(reply.status, 303);
        EXPECT_EQ(headerValue(reply.headers, "Location"), c.to);
        // headerValue returns the first Set-Cookie, so a header smuggled in ahead of the real one
        // by the CR LF case would fail here.
        EXPECT_EQ(headerValue(reply.headers, "Set-Cookie").rfind(kCookieName + "=", 0), 0u);
    }
    // A wrong password keeps the way back in the form; a hostile one is not put there.
    const std::string wrong = "password=nope&next=%2Fadmin%2Freport%3Fid%3D3";
    const Fetched refused = fetch(base() + "/admin/login", {"Origin: " + base()}, &wrong);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("value=\"/admin/report?id=3\""), std::string::npos);
    // Looks for the bare word, so the target may not appear in the page in any form, escaped or
    // not.
    EXPECT_EQ(fetch(base() + "/admin/login?next=%2F%2Fevil.example", {}).body.find("evil"),
              std::string::npos);
}

TEST_F(EntryPointsTest, AdminWithoutItsSlashAndErrorsInChineseOrJSON) {
    startWithStaff();
    // An empty location, type or says means that the case does not check it. The status is a long
    // because libcurl writes a long.
    struct Case {
        std::string method, path;
        long status;
        std::string location, type, says;
    };
    // The redirect keeps the query as it was typed: %0d%0a stays encoded and so cannot break the
    // header line. A query with a broken escape, as in %zz, is dropped and the redirect goes to
    // the plain overview.
    const std::vector<Case> cases = {
        {"GET", "/admin", 301, "/admin/", "", ""},
        {"HEAD", "/admin", 301, "/admin/", "", ""},
        {"GET", "/admin?verdict=failed", 301, "/admin/?verdict=failed", "", ""},
        {"GET", "/admin?x=%0d%0a", 301, "/admin/?x=%0d%0a", "", ""},
        {"GET", "/admin?x=%zz", 301, "/admin/", "", ""},
        {"GET", "/no-such-page", 404, "", "text/html", "没有这个页面"},
        {"GET", "/adminx", 404, "", "text/html", "没有这个页面"},
        {"DELETE", "/admin/", 405, "", "text/html", "不接受这种请求方式"},
        {"PUT", "/", 405, "", "text/html", "不接受这种请求方式"},
        {"GET", "/api/nothing", 404, "", "application/json", "\"error\""},
        {"GET", "/api/client_submit", 405, "", "application/json", "\"error\""},
        // Under /admin/ the staff pages answer their own 404, in Chinese too.
        {"GET", "/admin/no-such-page", 404, "", "text/html", "没有这个页面"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Fetched out;
        // A handle set up here, because the cases need methods such as DELETE and PUT.
        CURL* curl = curl_easy_init();
        // libcurl copies string options, so the temporary may go at the end of the statement.
        curl_easy_setopt(curl, CURLOPT_URL, (base() + c.path).c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, c.method.c_str());
        // CURLOPT_CUSTOMREQUEST changes just the method's word; without NOBODY libcurl would wait
        // for the body that a HEAD reply announces but does not send.
        if (c.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
        // The result is not looked at: with no response the status stays 0, and the status check
        // below fails.
        curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        curl_easy_cleanup(curl);
        EXPECT_EQ(out.status, c.status);
        if (!c.location.empty()) {
            EXPECT_EQ(headerValue(out.headers, "Location"), c.location);
        }
        if (!c.type.empty()) {
            EXPECT_EQ(headerValue(out.headers, "Content-Type").rfind(c.type, 0), 0u) << out.headers;
        }
        if (!c.says.empty()) {
            EXPECT_NE(out.body.find(c.says), std::string::npos) << out.body;
        }
        // Checked both ways: a 405 must name the methods it allows, and no other reply here may
        // carry the header.
        EXPECT_EQ(headerValue(out.headers, "Allow").empty(), c.status != 405);
    }
}

// The builds the operator puts in the folder, each with its size and hash, and nothing else:
// no hidden file, no link out of the folder, no subfolder, no name that climbs out.
TEST_F(EntryPointsTest, TheFrontPageOffersTheFoldersBuildsAndNothingOutsideIt) {
    ASSERT_EQ(mkdir(downloads.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((downloads + "/sub").c_str(), 0755), 0);
    // 15 bytes and 300000 more make 300015, and 300015 / 1024 is 292.98, shown below as 293.0 KB.
    const std::string build = "netcheck build\n" + std::string(300000, 'x');
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before the service starts.
    std::ofstream(downloads + "/netcheck-macos-x86_64") << build;
    std::ofstream(downloads + "/netcheck_0.1.0-1_amd64.deb") << "deb";
    std::ofstream(downloads + "/.hidden") << "hidden";
    std::ofstream(downloads + "/sub/inner") << "inner";
    std::ofstream(dir.path + "/secret.txt") << "secret";
    // The link itself lies in the folder but its target does not, so a check of the name alone
    // would let it through.
    ASSERT_EQ(symlink((dir.path + "/secret.txt").c_str(), (downloads + "/link").c_str()), 0);
    startWithStaff({"--downloads-dir", downloads});

    // Hashed off the requests: the page shows the hash once the look at the folder is done.
    Fetched page;
    // Up to 300 looks with 100 ms between them, some 30 seconds. Running out is no failure here;
    // the expectations after the loop then report what is missing.
    for (int i = 0; i < 300; ++i) {
        page = fetch(base() + "/", {});
        // Waits for both hashes, since one may show before the other.
        if (page.body.find(sha256Hex(build)) != std::string::npos &&
            page.body.find(sha256Hex("deb")) != std::string::npos)
            break;
        usleep(100000);
    }
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(sha256Hex(build)), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("293.0 KB"), std::string::npos);
    EXPECT_NE(page.body.find("3 字节"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/admin/login\""), std::string::npos);
    for (const char* hidden : {"/downloads/.hidden", "/downloads/sub", "/downloads/link"})
        EXPECT_EQ(page.body.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(page.body.find("secret"), std::string::npos);

    const Fetched got = fetch(base() + "/downloads/netcheck-macos-x86_64", {});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, build);
    EXPECT_EQ(headerValue(got.headers, "Content-Length"), std::to_string(build.size()));
    EXPECT_EQ(headerValue(got.headers, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(headerValue(got.headers, "Content-Disposition"),
              "attachment; filename=\"netcheck-macos-x86_64\"");

    // Hidden, linked and nested files, then ways out through encoded slashes and dots, an absolute
    // path, a NUL after a real name, a trailing slash and the wrong case. They all get the same
    // 404, so a reply does not tell which of them exist.
    for (const char* hostile :
         {"/downloads/.hidden", "/downloads/link", "/downloads/sub/inner", "/downloads/sub",
          "/downloads/..%2Fsecret.txt", "/downloads/%2E%2E/secret.txt", "/downloads/../secret.txt",
          "/downloads/%2Fetc%2Fpasswd", "/downloads/netcheck-macos-x86_64%00", "/downloads/",
          "/downloads/netcheck-macos-x86_64/", "/downloads/NETCHECK-MACOS-X86_64"}) {
        SCOPED_TRACE(hostile);
        const Fetched refused = fetch(base() + hostile, {});
        EXPECT_EQ(refused.status, 404);
        // Several of these paths hold the words themselves, so the error page may not repeat the
        // path either.
        EXPECT_EQ(refused.body.find("secret"), std::string::npos);
        EXPECT_EQ(refused.body.find("inner"), std::string::npos);
    }

    // A build replaced in place is hashed anew; one taken away is no longer offered.
    const std::string next = "netcheck build 2\n";
    // Written under another name and renamed over the old build, so a look at the folder finds
    // either the old file or the new one and not half of one.
    std::ofstream(downloads + "/netcheck-macos-x86_64.new") << next;
    ASSERT_EQ(rename((downloads + "/netcheck-macos-x86_64.new").c_str(),
                     (downloads + "/netcheck-macos-x86_64").c_str()),
              0);
    ASSERT_EQ(unlink((downloads + "/netcheck_0.1.0-1_amd64.deb").c_str()), 0);
    for (int i = 0; i < 300; ++i) {
        page = fetch(base() + "/", {});
        // Waits for both changes: the new hash is there and the removed package is gone.
        if (page.body.find(sha256Hex(next)) != std::string::npos &&
            page.body.find("amd64.deb") == std::string::npos)
            break;
        usleep(100000);
    }
    EXPECT_NE(page.body.find(sha256Hex(next)), std::string::npos);
    EXPECT_EQ(page.body.find("amd64.deb"), std::string::npos);
    EXPECT_EQ(fetch(base() + "/downloads/netcheck_0.1.0-1_amd64.deb", {}).status, 404);
    EXPECT_EQ(fetch(base() + "/downloads/netcheck-macos-x86_64", {}).body, next);
}

// Started with neither a password file nor a downloads folder. The front page still answers and
// marks the empty list, but has no login link, and /admin is a plain 404 instead of the redirect
// it is with staff pages.
TEST_F(EntryPointsTest, WithoutBuildsOrStaffPagesTheFrontPageSaysSo) {
    start();
    const Fetched page = fetch(base() + "/", {});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"no-downloads\""), std::string::npos);
    EXPECT_EQ(page.body.find("/admin/login"), std::string::npos);
    EXPECT_EQ(fetch(base() + "/style.css", {}).status, 200);
    EXPECT_EQ(fetch(base() + "/downloads/anything", {}).status, 404);
    EXPECT_EQ(fetch(base() + "/admin", {}).status, 404);
}

}  // namespace
}  // namespace collector_test
