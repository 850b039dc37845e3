// End-to-end tests of netcheck-collector: the real binary on 127.0.0.1 (or ::1) with a
// certificate from a CA made for the test, driven over HTTPS with libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.h"

namespace collector_test {
namespace {

using namespace std::chrono_literals;

TEST_F(CollectorTest, AnswersThePeerAddressAsJSON) {
    start();
    Client client(base());
    const Reply reply = client.request("/api/ip");
    // The code is libcurl's result for the transfer, separate from the HTTP status. It is asserted
    // first because status and body mean little when the transfer itself failed.
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ip":"127.0.0.1"})");
    EXPECT_EQ(reply.contentType, "application/json");
}

TEST_F(CollectorTest, StoresAReportWithItsRawBodyPeerAndUTCTime) {
    start();
    // Escapes the agent writes (\n, \t, \u003c, \u0026, \u2028) and Chinese text.
    const std::string body = reportBody("一中 \\u003cA\\u0026B\\u003e", "a\\tb\\nc\\u2028");
    const std::time_t before = std::time(nullptr);
    Client client(base());
    const Reply reply = client.post("/api/client_submit", body);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.body.empty());
    // The reply to a submission is a single line without a line end.
    EXPECT_EQ(reply.body.find('\n'), std::string::npos);

    const std::vector<Row> rows = readReports(dbPath);
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<std::string>& c = rows[0].columns;
    EXPECT_EQ(c[1], "127.0.0.1");
    EXPECT_EQ(c[2], "一中 <A&B>");
    EXPECT_EQ(c[3], "10.1.2.3");
    EXPECT_EQ(c[4], "203.0.113.7");
    EXPECT_EQ(c[5], "10.0.0.53, 10.0.0.54");
    EXPECT_EQ(c[6], "en0: 10.1.2.3");
    EXPECT_EQ(c[7], "a\tb\nc\u2028");
    EXPECT_EQ(c[8], "en0 (10.1.2.3)");
    EXPECT_EQ(c[9], "10.0.0.1 (未知)");
    // The raw column must equal the posted bytes, escapes included. A body that was parsed and
    // written out again could differ here while the columns above still matched.
    EXPECT_EQ(c[10], body);

    // received_at is UTC: parse it as UTC and compare with the clock around the request.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        c[0], m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z)")))
        << c[0];
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads the
    // fields as UTC whatever the machine's time zone, where mktime would shift them by the local
    // offset.
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const std::time_t received = timegm(&tm);
    // The parsed time has lost its milliseconds and the clock is read in whole seconds, so one
    // second of slack on either side absorbs the rounding.
    EXPECT_GE(received, before - 1);
    EXPECT_LE(received, std::time(nullptr) + 1);
}

// One malformed body: the name labels a failure in the trace, and the reason is searched for as a
// substring, so the reply may say more around it.
struct BadBody {
    const char* name;
    std::string body;
    const char* reason;  // expected part of the one-line reply
};

TEST_F(CollectorTest, RefusesBodiesThatAreNotAReportAndStoresNothing) {
    std::string nested = reportBody("x");
    // Replaces the three characters "x", quotes included, with an object, so the body stays valid
    // JSON and just the type of the school member is wrong.
    nested.replace(nested.find(R"("x")"), 3, R"({"a":"b"})");
    // Cases are derived from a valid report where possible, so that one defect at a time is
    // tested. The extra and duplicate keys are spliced in front: substr(1) drops the opening
    // brace, and the new prefix supplies it along with the added member. The reasons separate text
    // that does not parse from JSON of the wrong shape.
    const std::vector<BadBody> cases = {
        {"empty", "", "not valid JSON"},
        {"not JSON", "school=x", "not valid JSON"},
        {"truncated", reportBody("x").substr(0, 40), "not valid JSON"},
        {"second value after the object", reportBody("x") + "{}", "not valid JSON"},
        {"array", "[" + reportBody("x") + "]", "must be a JSON object"},
        {"top-level string", R"("x")", "must be a JSON object"},
        {"empty object", "{}", "missing member \"school\""},
        {"missing key", std::regex_replace(reportBody("x"), std::regex(R"(,"routes":"")"), ""),
         "missing member \"routes\""},
        {"number value", std::regex_replace(reportBody("x"), std::regex(R"("x")"), "7"),
         "member \"school\" must be a string"},
        {"null value", std::regex_replace(reportBody("x"), std::regex(R"("x")"), "null"),
         "member \"school\" must be a string"},
        {"object value", nested, "member \"school\" must be a string"},
        {"extra key", R"({"extra":"1",)" + reportBody("x").substr(1), "unexpected member"},
        {"duplicate key", R"({"school":"y",)" + reportBody("x").substr(1),
         "duplicate member \"school\""},
        {"invalid UTF-8", reportBody("\xff"), "not valid JSON"},
    };
    start();
    // One client sends all the cases in turn, so a refusal must also leave the collector able to
    // answer the next request.
    Client client(base());
    for (const BadBody& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = client.post("/api/client_submit", c.body);
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, 400);
        EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find('\n'), std::string::npos) << reply.body;
    }
    // Checked once after the loop: a row stored by any of the cases would show up here.
    EXPECT_TRUE(readReports(dbPath).empty());
}

TEST_F(CollectorTest, AcceptsOneMiBAndRefusesOneByteMore) {
    start();
    Client client(base());
    const std::size_t limit = 1024 * 1024;
    // The size of a report whose routes are empty. Each 'r' needs no JSON escape and adds exactly
    // one byte, so limit - frame of them fill the body to 1048576 bytes; with a frame of 200 that
    // would be 1048376.
    const std::size_t frame = reportBody("x").size();
    const std::string exact = reportBody("x", std::string(limit - frame, 'r'));
    ASSERT_EQ(exact.size(), limit);
    const std::string over = reportBody("x", std::string(limit - frame + 1, 'r'));

    const Reply tooLong = client.post("/api/client_submit", over);
    ASSERT_EQ(tooLong.code, CURLE_OK) << curl_easy_strerror(tooLong.code);
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.body, "body over 1 MiB");
    EXPECT_TRUE(readReports(dbPath).empty());

    // A new client, so the accepted post does not depend on the state in which the refusal left
    // the first connection.
    Client fresh(base());
    const Reply fits = fresh.post("/api/client_submit", exact);
    ASSERT_EQ(fits.code, CURLE_OK) << curl_easy_strerror(fits.code);
    EXPECT_EQ(fits.status, 200);
    const std::vector<Row> rows = readReports(dbPath);
    ASSERT_EQ(rows.size(), 1u);
    // Comparing the whole text shows that a body of the maximum size is stored without being cut.
    EXPECT_EQ(rows[0].columns[10], exact);
}

TEST_F(CollectorTest, KeepsOneConnectionAcrossAnIdleGap) {
    start();
    Client client(base());
    const Reply ip = client.request("/api/ip");
    ASSERT_EQ(ip.code, CURLE_OK) << curl_easy_strerror(ip.code);
    // The first request has to open the connection. This also shows that the counter works, which
    // gives the zero expected after the pause its meaning.
    EXPECT_EQ(ip.newConnections, 1);
    // An agent run probes DNS between its two requests; the connection must outlast that
    // (and the HTTP library's own 5 s default).
    std::this_thread::sleep_for(6s);
    const Reply report = client.post("/api/client_submit", reportBody("x"));
    ASSERT_EQ(report.code, CURLE_OK) << curl_easy_strerror(report.code);
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.newConnections, 0) << "the report did not reuse the connection";
}

TEST_F(CollectorTest, LogsOneLinePerRequestOnStdout) {
    start();
    {
        // The inner scope destroys the client before the collector is told to stop.
        Client client(base());
        client.request("/api/ip");
        client.post("/api/client_submit", reportBody("x"));
        client.post("/api/client_submit", "{}");
        // %0A is an encoded line feed. The log must keep it encoded, since a decoded one would
        // split this request over two lines and let a path forge a log entry.
        client.request("/no/such%0Apath%20here");
    }
    // The log is read after the process has ended, so lines still buffered at the last reply have
    // been written out by then.
    const ExitStatus status = stopCollector(process, SIGTERM, 30s);
    ASSERT_TRUE(status.ended);
    const std::vector<std::string> logged = lines(stdoutText());
    std::vector<std::string> requests;
    // Reduces a line to method, path, status and peer, leaving out the time, size and duration,
    // which vary from run to run.
    for (const std::string& line : logged) requests.push_back(requestOf(line));
    EXPECT_EQ(requests, (std::vector<std::string>{
                            "GET /api/ip 200 127.0.0.1",
                            "POST /api/client_submit 200 127.0.0.1",
                            "POST /api/client_submit 400 127.0.0.1",
                            "GET /no/such%0Apath%20here 404 127.0.0.1",
                        }));
    // Each line: local time with its offset, the peer, the request, the reply's bytes, the
    // milliseconds it took and the (here absent) user agent; never the body.
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d 127\.0\.0\.1 \S+ \S+ \d{3} )"
        R"([1-9]\d* \d+\.\d{3} "-")");
    for (const std::string& line : logged) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        // This address is the public IP inside the posted report, so finding it in a line would
        // mean that report content reached the log.
        EXPECT_EQ(line.find("203.0.113.7"), std::string::npos) << "the body was logged: " << line;
    }
}

TEST_F(CollectorTest, StopsCleanlyOnSIGINTAndSIGTERM) {
    // Both rounds use the same database file, so the second start also has to open what the first
    // one left behind.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        CollectorProcess run;
        startInto(run);
        {
            Client client(base());
            ASSERT_EQ(client.post("/api/client_submit", reportBody("x")).status, 200);
        }
        const ExitStatus status = stopCollector(run, sig, 30s);
        ASSERT_TRUE(status.ended);
        // A process that dies from the default action of the signal has also ended, so exited is
        // what tells a handled shutdown from a kill.
        EXPECT_TRUE(status.exited) << "killed by signal " << status.signal;
        EXPECT_EQ(status.code, 0);
        EXPECT_NE(readFile(run.stderrPath).find("stopped"), std::string::npos);
        // SQLite's rollback journal exists while a transaction is open; one left on disk would
        // point to a write that was not finished.
        EXPECT_FALSE(std::filesystem::exists(dbPath + "-journal"));
    }
    // One report from each round: the first row survived the shutdown and the restart.
    EXPECT_EQ(readReports(dbPath).size(), 2u);
}

// Tries a real bind, because a kernel can support IPv6 sockets while ::1 is not configured. The
// zeroed address leaves the port at 0, so the system picks a free one and the probe cannot collide
// with a port in use.
bool canBindIPv6Loopback() {
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

TEST_F(CollectorTest, ListensOnIPv6Loopback) {
    if (!canBindIPv6Loopback()) GTEST_SKIP() << "::1 is not available on this machine";
    start("[::1]:0");
    // The brackets keep the colons of the address apart from the one before the port. Port 0 was
    // requested, so the URL uses the port the collector actually got.
    Client client("https://[::1]:" + std::to_string(port));
    const Reply reply = client.request("/api/ip");
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, R"({"ip":"::1"})");
}

// One command line that must be refused, with a piece of the error that shows it was refused for
// the intended reason.
struct StartupError {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // expected part of stderr
};

TEST(CollectorStartup, BadArgumentsPortsCertificatesOrDatabasesEndWithAnError) {
    // Declared before the holder process, so it is destroyed after it: the holder is stopped while
    // its directory object still exists.
    TempDir dir;
    const std::string db = dir.path + "/r.db";
    const std::string garbage = dir.path + "/garbage";
    // Serves as both the bad certificate and the bad database, since its text is neither PEM nor
    // an SQLite file.
    std::ofstream(garbage) << "not a certificate, key or database\n";
    // A second, complete certificate set. Its key is well formed but does not belong to the
    // certificate used elsewhere, which isolates the mismatch check from the parsing checks.
    netcheck::testing::writeCertificateFiles(dir.path + "/other");
    const std::string otherKey = dir.path + "/other/server.key";
    // A database that a later version of the collector has already upgraded.
    const std::string newer = dir.path + "/newer.db";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &handle), SQLITE_OK);
    // SQLite creates the file lazily, so it is this write that gives it a valid header, with the
    // version number inside.
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);

    // A port that is taken: hold one open on loopback for the duration of the test.
    CollectorProcess holder;
    // The holder has its own database, so the port is the one thing it shares with the case that
    // must fail.
    ASSERT_TRUE(startCollector(holder,
                               {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(),
                                "--db", dir.path + "/holder.db"},
                               dir.path));
    // The wait returns the port once the collector reports that it is listening, so the port is
    // certainly taken before the cases run.
    const int taken = waitUntilListening(holder, 60s);
    ASSERT_NE(taken, 0);

    auto args = [&](std::string listen, std::string cert, std::string key, std::string dbFile) {
        return std::vector<std::string>{"--listen", listen, "--cert", cert,
                                        "--key",    key,    "--db",   dbFile};
    };
    // Adds options to an otherwise valid command line, so that the added option is the sole reason
    // for a refusal.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = args("127.0.0.1:0", certFile(), keyFile(), db);
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // Several values sit just past a limit: port 65536 is one above the largest, and an IPv4
    // prefix of 33 is one above 32. The balancer and cipher lists put a good entry before the bad
    // one, and the expected message names the bad entry alone.
    const std::vector<StartupError> cases = {
        {"no arguments", {}, "--listen is required"},
        {"unknown argument", {"--port", "1"}, "unknown argument"},
        {"port too large", args("127.0.0.1:65536", certFile(), keyFile(), db), "port"},
        {"port not a number", args("127.0.0.1:https", certFile(), keyFile(), db), "port"},
        {"no port", args("127.0.0.1", certFile(), keyFile(), db), "expected ADDR:PORT"},
        {"host name", args("localhost:8443", certFile(), keyFile(), db), "not an IPv4"},
        {"IPv6 without brackets", args("::1:8443", certFile(), keyFile(), db), "not an IPv4"},
        {"port in use", args("127.0.0.1:" + std::to_string(taken), certFile(), keyFile(), db),
         "Address already in use"},
        {"missing certificate", args("127.0.0.1:0", dir.path + "/none.pem", keyFile(), db),
         "cannot read certificate"},
        {"certificate not PEM", args("127.0.0.1:0", garbage, keyFile(), db), "bad certificate"},
        {"key of another certificate", args("127.0.0.1:0", certFile(), otherKey, db),
         "does not match"},
        {"database folder missing",
         args("127.0.0.1:0", certFile(), keyFile(), dir.path + "/no/such/dir/r.db"),
         "cannot open database"},
        {"database not SQLite", args("127.0.0.1:0", certFile(), keyFile(), garbage),
         "cannot use database"},
        {"database of a newer schema", args("127.0.0.1:0", certFile(), keyFile(), newer),
         "is newer than this collector's"},
        {"metrics address not an IP",
         {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(), "--db", db,
          "--metrics-listen", "localhost:9"},
         "bad --metrics-listen value"},
        {"metrics on every address without an allow list", with({"--metrics-listen", "0.0.0.0:0"}),
         "is not a loopback address: name the clients allowed to scrape it with --metrics-allow"},
        {"metrics on every IPv6 address without an allow list",
         with({"--metrics-listen", "[::]:0"}), "--metrics-allow"},
        {"allow list not CIDR", with({"--metrics-listen", "0", "--metrics-allow", "10.0.0.0/33"}),
         "bad --metrics-allow value"},
        {"balancer list not CIDR", with({"--proxy-protocol-from", "127.0.0.1, 10.0.0.0/33"}),
         "bad --proxy-protocol-from value: \"10.0.0.0/33\""},
        {"cipher list empty", with({"--tls-ciphers", ""}), "--tls-ciphers is empty"},
        {"cipher list with an unknown name",
         with({"--tls-ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256:NO-SUCH-CIPHER"}),
         "unknown cipher \"NO-SUCH-CIPHER\""},
    };
    for (const StartupError& c : cases) {
        SCOPED_TRACE(c.name);
        // A new process object per case, so its destructor stops a collector that wrongly kept
        // running when an assertion leaves the test early.
        CollectorProcess process;
        ASSERT_TRUE(startCollector(process, c.args, dir.path));
        const ExitStatus status = waitForExit(process, 10s);
        ASSERT_TRUE(status.ended) << "still running";
        // A crash would also end the process, so a normal exit is required along with the non-zero
        // code.
        EXPECT_TRUE(status.exited);
        EXPECT_NE(status.code, 0);
        const std::string err = readFile(process.stderrPath);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The error has to come before the collector announces itself; a script waiting for that
        // line must not take a refused start for a running one.
        EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace collector_test
