// Running the collector: the submission rate limit, health and metrics, certificate reload on
// SIGHUP, the configuration file, the threads' names, --version and --help.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <regex>
#include <set>

#include "child_process.h"
#include "collector_fixture.h"

namespace collector_test {
namespace {

// Takes a whole URL, because its client is given an empty base, and makes a new client for each
// call, so no connection is carried from one scrape to the next.
Reply plainGet(const std::string& url) {
    Client client("");
    return client.request(url);
}

TEST_F(CollectorTest, LimitsSubmissionsPerAddressWith429) {
    // The bucket starts with three tokens and gains half a token a second. The loop spends the
    // three, so the fourth post is refused as long as it comes within 2 s of the first; a slower
    // run would have earned a whole token by then.
    start("127.0.0.1:0", {"--submit-burst", "3", "--submit-rate", "0.5"});
    Client client(base());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.post("/api/client_submit", reportBody("r" + std::to_string(i))).status,
                  200);
    }
    const Reply limited = client.post("/api/client_submit", reportBody("r3"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_NE(limited.body.find("too many reports"), std::string::npos) << limited.body;
    EXPECT_EQ(client.request("/api/ip").status, 200) << "the address lookup is not limited";
    // 2.1 s at 0.5 per second gives 1.05 tokens, just over the one that the next post needs.
    std::this_thread::sleep_for(2100ms);  // one token back at 0.5 per second
    EXPECT_EQ(client.post("/api/client_submit", reportBody("r4")).status, 200);
    // The three reports of the loop and r4: the refused r3 must leave no row behind.
    EXPECT_EQ(readReports(dbPath).size(), 4u);
}

TEST_F(CollectorTest, AnswersHealthAndMetricsOnTheLoopbackListener) {
    start("127.0.0.1:0", {"--metrics-listen", "0"});
    const int metrics = metricsPort();
    ASSERT_NE(metrics, 0) << stderrText();
    ASSERT_NE(stderrText().find("metrics on http://127.0.0.1:"), std::string::npos) << stderrText();
    Client client(base());
    EXPECT_EQ(client.request("/healthz").body, "ok");
    ASSERT_EQ(client.post("/api/client_submit", reportBody("m")).status, 200);
    client.post("/api/client_submit", "{}");
    EXPECT_EQ(client.request("/metrics").status, 404) << "metrics are not on the public listener";

    const std::string url = "http://127.0.0.1:" + std::to_string(metrics);
    // The scrape first: a connection just closed may not have been counted out yet.
    const Reply reply = plainGet(url + "/metrics");
    EXPECT_EQ(plainGet(url + "/healthz").body, "ok");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* expected : {
             "netcheck_collector_requests_total{path=\"/api/client_submit\",status=\"200\"} 1\n",
             "netcheck_collector_requests_total{path=\"/api/client_submit\",status=\"400\"} 1\n",
             "netcheck_collector_requests_total{path=\"/healthz\",status=\"200\"} 1\n",
             "netcheck_collector_requests_total{path=\"other\",status=\"404\"} 1\n",
             "netcheck_collector_reports_stored_total 1\n",
             "netcheck_collector_reports_refused_total{reason=\"invalid\"} 1\n",
             "netcheck_collector_queue_depth 0\n",
             "netcheck_collector_batch_commit_seconds_count 1\n",
             "# TYPE netcheck_collector_batch_commit_seconds histogram\n",
             "netcheck_collector_database_bytes ",
             // the agent's connection and this scrape: both listeners count in the caps
             "netcheck_collector_open_connections 2\n",
         }) {
        EXPECT_NE(reply.body.find(expected), std::string::npos) << expected << reply.body;
    }
}

// The arguments are pasted into the JSON without escaping, so they must hold no quotes,
// backslashes or control characters. The tests steer the verdict with publicIP and c4; the local
// address and the configured DNS server are the same in every report.
std::string judgedBody(const std::string& school, const std::string& publicIP,
                       const std::string& c4) {
    return "{\"school\":\"" + school + "\",\"local_ip\":\"10.1.2.3\",\"public_ip\":\"" + publicIP +
           "\",\"configured_dns\":\"10.0.0.53\",\"interfaces_info\":\"\",\"routes\":\"\","
           "\"outbound_if\":\"en0 (10.1.2.3)\",\"c4_result\":\"" +
           c4 + "\"}";
}

// Reads through a read-only connection of its own while the collector is running. A failed open or
// prepare gives an empty list, which then fails the caller's comparison. The ELSE branch also
// catches a NULL verdict, so the text column is not null when a string is built from it.
std::vector<std::string> storedVerdicts(const std::string& dbPath) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT CASE verdict WHEN 0 THEN 'ok' WHEN 1 THEN 'mismatch' WHEN 2 THEN"
                           " 'failed' ELSE 'unknown' END FROM report_facts ORDER BY id",
                           -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one. Both calls accept null, so the failure paths can run through here too.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Waits (bounded) until stderr holds text.
bool waitForLog(const std::string& stderrPath, const std::string& text) {
    // 250 turns of 20 ms make about 5 s. The whole file is searched each time, so a message logged
    // earlier also counts: callers have to wait for a text that has not appeared yet.
    for (int i = 0; i < 250; ++i) {
        if (readFile(stderrPath).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The scrape as Prometheus reads it: prometheus_client's parser (Debian's
// python3-prometheus-client, so Debian's python3), one "TYPE name{labels} value" line per
// sample (labels sorted).
std::string parsedAsPrometheus(const std::string& scrape, const std::string& dir) {
    const std::string file = dir + "/scrape.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << scrape;
    netcheck::test::ChildProcess python(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from prometheus_client.parser import text_string_to_metric_families\n"
         "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
         "    for s in family.samples:\n"
         "        labels = ','.join(f'{k}={v}' for k, v in sorted(s.labels.items()))\n"
         "        print(f'{family.type} {s.name}{{{labels}}} {s.value:g}')\n",
         file});
    // Text that the parser rejects raises an exception in the script, so Python exits with a
    // nonzero code and the message below shows its traceback.
    EXPECT_TRUE(python.wait(std::chrono::seconds(30)));
    EXPECT_EQ(python.exitCode(), 0) << python.err();
    return python.out();
}

// The text format's grammar, line by line: HELP and TYPE once per family and before its
// samples, each sample a name, optional labels with quoted values, and a number.
void expectStrictTextFormat(const std::string& scrape) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
    static const std::regex type(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    // Three parts: a name, an optional label block, and one space before the number. A label value
    // is made of plain characters or the escapes \\, \" and \n, so a bare quote or backslash fails
    // the line. {le="+Inf"} 6 passes after a name; a timestamp after the number does not, as
    // regex_match needs the whole line to fit.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")"
        R"((,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")*\})? )"
        R"((-?[0-9.]+(e[-+]?[0-9]+)?|\+Inf|-Inf|NaN))");
    // Must stop here on an empty scrape, because back() on an empty string is undefined.
    ASSERT_FALSE(scrape.empty());
    EXPECT_EQ(scrape.back(), '\n');
    // typed holds the families declared so far, and family the name from the latest HELP line,
    // against which the TYPE and sample lines after it are checked.
    std::set<std::string> typed;
    std::string family;
    for (const std::string& line : lines(scrape)) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            family = m[1];
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], family) << "TYPE without its HELP: " << line;
            EXPECT_TRUE(typed.insert(m[1]).second) << "a family declared twice: " << line;
        } else if (std::regex_match(line, m, sample)) {
            // A prefix test, not equality, because a histogram's samples add a suffix to the
            // family name: netcheck_collector_batch_commit_seconds_count belongs to
            // netcheck_collector_batch_commit_seconds.
            EXPECT_EQ(m[1].str().rfind(family, 0), 0u) << "a sample outside its family: " << line;
        } else {
            ADD_FAILURE() << "not a line of the text format: \"" << line << "\"";
        }
    }
}

TEST_F(CollectorTest, MetricsCountStoredVerdictsAndFlaggedResolversAsPrometheusReadsThem) {
    const std::string table = dir.path + "/prefixes.csv";
    std::ofstream(table) << "cidr,label\n203.0.113.0/24,电信\n";
    start("127.0.0.1:0", {"--metrics-listen", "0", "--prefix-table", table});
    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    Client client(base());
    const auto post = [&](const std::string& school, const std::string& exit,
                          const std::string& c4) {
        EXPECT_EQ(client.post("/api/client_submit", judgedBody(school, exit, c4)).status, 200);
    };
    for (int i = 0; i < 3; ++i) post("甲大学", "203.0.113.7", "221.0.0.130 (联通)");  // mismatch
    post("乙大学", "203.0.113.8", "218.0.0.189 (电信)");                              // ok
    post("乙大学", "203.0.113.8", "解析失败: timeout");                               // failed
    post("乙大学", "192.0.2.1", "218.0.0.189 (电信)");  // unknown: exit not in the table

    // The first scrape starts the count; it shows once done.
    std::string scrape;
    // Taken before the first request, so the age worked out from it further down is never less
    // than the true age of the count.
    const auto firstScrape = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && scrape.find("netcheck_flagged_resolvers ") == std::string::npos;
         ++i) {
        scrape = plainGet(url).body;
        std::this_thread::sleep_for(20ms);
    }
    expectStrictTextFormat(scrape);
    const std::string parsed = parsedAsPrometheus(scrape, dir.path);
    // The six reports are posted one at a time, each answered before the next is sent, hence six
    // commits in the histogram. The one flagged resolver comes from the three mismatches of 甲大学;
    // 乙大学 has none.
    for (const char* expected : {
             "counter netcheck_reports_total{verdict=ok} 1\n",
             "counter netcheck_reports_total{verdict=mismatch} 3\n",
             "counter netcheck_reports_total{verdict=failed} 1\n",
             "counter netcheck_reports_total{verdict=unknown} 1\n",
             "gauge netcheck_flagged_resolvers{} 1\n",
             "gauge netcheck_build_info{version=0.",
             "gauge netcheck_collector_queue_depth{} 0\n",
             "histogram netcheck_collector_batch_commit_seconds_count{} 6\n",
             "histogram netcheck_collector_batch_commit_seconds_bucket{le=+Inf} 6\n",
             "gauge netcheck_collector_database_bytes{} ",
         }) {
        EXPECT_NE(parsed.find(expected), std::string::npos) << expected << "\n" << parsed;
    }

    // A third school's resolver is flagged too, but the count is not run per scrape: it shows
    // after the refresh interval.
    for (int i = 0; i < 3; ++i) post("丙大学", "203.0.113.9", "221.0.0.130 (联通)");
    const std::string soon = plainGet(url).body;
    // The clock is read after the scrape returned, so a slow machine skips this check instead of
    // failing it.
    if (std::chrono::steady_clock::now() - firstScrape < 4s) {  // within the refresh interval
        EXPECT_NE(soon.find("netcheck_flagged_resolvers 1\n"), std::string::npos) << soon;
    }
    // The new reports name the same resolver addresses as those of 甲大学, yet the count has to go
    // from 1 to 2: a resolver counts once for each school.
    const auto changed = std::chrono::steady_clock::now();
    std::string later;
    while (later.find("netcheck_flagged_resolvers 2\n") == std::string::npos &&
           std::chrono::steady_clock::now() - changed < 15s) {
        std::this_thread::sleep_for(200ms);
        later = plainGet(url).body;
    }
    EXPECT_NE(later.find("netcheck_flagged_resolvers 2\n"), std::string::npos) << later;
    // Three mismatches from the first round and three from the second. This is the raw scrape, so
    // the label value is quoted, unlike in the parsed lines above.
    EXPECT_NE(later.find("netcheck_reports_total{verdict=\"mismatch\"} 6\n"), std::string::npos);
}

// A report of school whose first name server dns answered c4, as the resolver gauge's tests
// post them.
std::string resolverReport(const std::string& school, const std::string& dns,
                           const std::string& c4) {
    return nlohmann::json{{"school", school},
                          {"local_ip", "10.1.2.3"},
                          {"public_ip", "203.0.113.7"},
                          {"configured_dns", dns},
                          {"interfaces_info", "en0|10.1.2.3|" + dns},
                          {"routes", ""},
                          {"outbound_if", "en0 (10.1.2.3)"},
                          {"c4_result", c4}}
        .dump();
}

// A resolver that times out in 3 of 3 reports, one that sends students to the wrong carrier and
// a public one they set, each as a labelled series with its state; a school name made to break
// the format (quotes, a backslash, a line break, a kilobyte) stays one escaped, cut label.
TEST_F(CollectorTest, EachResolverNotFineIsASeriesWithItsSchoolAndState) {
    const std::string table = dir.path + "/prefixes.csv";
    std::ofstream(table) << "cidr,label\n203.0.113.0/24,电信\n";
    const std::string publics = dir.path + "/public.csv";
    std::ofstream(publics) << "8.8.8.8,Google\n";
    start("127.0.0.1:0",
          {"--metrics-listen", "0", "--prefix-table", table, "--public-resolvers", publics});
    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    Client client(base());
    const auto post = [&](const std::string& school, const std::string& dns,
                          const std::string& c4) {
        EXPECT_EQ(client.post("/api/client_submit", resolverReport(school, dns, c4)).status, 200);
    };
    const std::string hostile = "a\"b\\c\nd" + std::string(1000, 'x');
    for (int i = 0; i < 3; ++i) {
        post("实验小学", "10.40.0.1", "解析失败: lookup t.example on 10.40.0.1:53: i/o timeout");
        post(hostile, "10.0.0.53", "221.0.0.130 (联通)");
        post("公共中学", "8.8.8.8", "221.0.0.130 (联通)");
    }
    // Through the system resolver (no name server): judged against no server.
    for (int i = 0; i < 3; ++i) post("系统小学", "", "解析失败: lookup t.example: no such host");

    std::string scrape;
    for (int i = 0;
         i < 100 && scrape.find("netcheck_resolver_states_omitted ") == std::string::npos; ++i) {
        scrape = plainGet(url).body;
        std::this_thread::sleep_for(50ms);
    }
    expectStrictTextFormat(scrape);
    const std::string parsed = parsedAsPrometheus(scrape, dir.path);
    // Cut to 55 bytes, then "~" and eight hex digits of the whole name's hash.
    const std::string cut = "gauge netcheck_resolver_state{resolver=10.0.0.53,school=a\"b\\c\nd" +
                            std::string(55 - 7, 'x') + "~";
    const std::size_t at = parsed.find(cut);
    ASSERT_NE(at, std::string::npos) << parsed;
    EXPECT_TRUE(std::regex_match(parsed.substr(at + cut.size(), 26),
                                 std::regex("[0-9a-f]{8},state=flagged\\} 1\n")))
        << parsed;
    for (const std::string& expected : {
             std::string("gauge netcheck_resolver_state{resolver=10.40.0.1,school=实验小学,"
                         "state=no_answer} 1\n"),
             std::string("gauge netcheck_resolver_state{resolver=8.8.8.8,school=公共中学,"
                         "state=public} 1\n"),
             std::string("gauge netcheck_resolver_states_omitted{} 0\n"),
             std::string("gauge netcheck_flagged_resolvers{} 2\n"),
             std::string("gauge netcheck_collector_store_up{} 1\n"),
         }) {
        EXPECT_NE(parsed.find(expected), std::string::npos) << expected << "\n" << parsed;
    }
    EXPECT_EQ(parsed.find("系统小学"), std::string::npos) << parsed;
}

// The scrape as promtool checks it: its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const std::string& scrape, const std::string& dir) {
    const std::string file = dir + "/promtool-scrape.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << scrape;
    netcheck::test::ChildProcess promtool(
        {"/bin/sh", "-c", std::string("exec \"$0\" check metrics < \"$1\" 2>&1"), PROMTOOL, file});
    EXPECT_TRUE(promtool.wait(std::chrono::seconds(30)));
    return {promtool.exitCode(), promtool.out()};
}

// Schools whose names share far more than a label's bytes, in characters of three bytes (so
// that a cut by bytes would split one): each stays a series of its own, with valid labels of
// at most 64 bytes, and the scrape is one Prometheus takes.
TEST_F(CollectorTest, SchoolsThatShareTheirFirstBytesStayApartInTheResolverGauge) {
    ASSERT_STRNE(PROMTOOL, "") << "promtool not found: install the Debian package prometheus "
                                  "(scripts/deps.sh --test)";
    start("127.0.0.1:0", {"--metrics-listen", "0"});
    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    Client client(base());
    std::string shared;
    for (int i = 0; i < 30; ++i) shared += "学";
    const std::vector<std::string> schools = {shared + "一", shared + "二", "x" + shared};
    for (const std::string& school : schools) {
        const std::string body = resolverReport(
            school, "10.40.0.1", "解析失败: lookup t.example on 10.40.0.1:53: i/o timeout");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client.post("/api/client_submit", body).status, 200);
    }
    std::string scrape;
    for (int i = 0; i < 100 && std::count(scrape.begin(), scrape.end(), '~') < 3; ++i) {
        scrape = plainGet(url).body;
        std::this_thread::sleep_for(50ms);
    }
    const auto [status, said] = promtoolCheck(scrape, dir.path);
    EXPECT_EQ(said.find("error"), std::string::npos) << said << scrape;
    // 0, or 3 for a lint of style alone.
    EXPECT_TRUE(status == 0 || status == 3) << said;
    const std::string parsed = parsedAsPrometheus(scrape, dir.path);
    std::set<std::string> series;
    std::set<std::string> labels;
    static const std::regex gauge("gauge netcheck_resolver_state\\{([^\n]*)\\} 1");
    for (const std::string& line : lines(parsed)) {
        std::smatch m;
        if (!std::regex_match(line, m, gauge)) continue;
        EXPECT_TRUE(series.insert(m[1]).second) << "a series twice: " << line;
        const std::size_t at = line.find("school=") + 7;
        const std::string school = line.substr(at, line.find(",state=") - at);
        EXPECT_LE(school.size(), 64u) << school;
        EXPECT_EQ(school.find("\xEF\xBF\xBD"), std::string::npos) << "a character cut: " << school;
        labels.insert(school);
    }
    EXPECT_EQ(series.size(), 3u) << parsed;
    EXPECT_EQ(labels.size(), 3u) << parsed;
}

// Reports under hundreds of made-up school names, each with a resolver that fails: the gauge
// keeps the worst 500 pairs (the real one, with the most bad reports, among
// them) and counts the rest; the count of flagged resolvers takes them all.
TEST_F(CollectorTest, TheResolverGaugeIsBoundedWhateverTheReportsName) {
    // Hundreds of schools from one address: no cap on its new names either.
    start("127.0.0.1:0",
          {"--metrics-listen", "0", "--submit-burst", "1000000", "--new-names-per-client", "0"});
    const auto body = [](const std::string& school, const std::string& dns) {
        return resolverReport(school, dns,
                              "解析失败: lookup t.example on " + dns + ":53: server misbehaving");
    };
    constexpr int kMadeUp = 520;
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            Client client(base());
            for (int n; (n = next++) < 3 * kMadeUp;) {
                const std::string school = "假学校" + std::to_string(n / 3);
                if (client.post("/api/client_submit", body(school, "10.66.0.1")).status != 200)
                    ++refused;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(refused, 0);
    Client client(base());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client.post("/api/client_submit", body("实验小学", "10.40.0.1")).status, 200);

    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    std::string scrape;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (scrape.find("netcheck_flagged_resolvers 521\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        scrape = plainGet(url).body;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(scrape.find("netcheck_flagged_resolvers 521\n"), std::string::npos) << scrape;
    std::size_t series = 0;
    for (const std::string& line : lines(scrape))
        series += line.starts_with("netcheck_resolver_state{");
    EXPECT_EQ(series, 500u);  // kMaxResolverStates
    EXPECT_NE(scrape.find("netcheck_resolver_states_omitted 21\n"), std::string::npos);
    EXPECT_NE(scrape.find("school=\"实验小学\",resolver=\"10.40.0.1\",state=\"failing\"} 1\n"),
              std::string::npos);
}

TEST_F(CollectorTest, ReloadsItsCertificateOnSIGHUPWithoutDroppingConnections) {
    TempDir other;
    netcheck::testing::writeCertificateFiles(other.path);
    // The collector runs on copies, because the test overwrites them; the fixture's own files stay
    // as they were.
    const std::string cert = dir.path + "/live.pem";
    const std::string key = dir.path + "/live.key";
    std::filesystem::copy_file(certFile(), cert);
    std::filesystem::copy_file(keyFile(), key);
    ASSERT_TRUE(startCollector(
        process, {"--listen", "127.0.0.1:0", "--cert", cert, "--key", key, "--db", dbPath},
        dir.path));
    port = waitUntilListening(process, 60s);
    ASSERT_NE(port, 0) << stderrText();
    Client kept(base());
    ASSERT_EQ(kept.request("/api/ip").status, 200);

    // Counts each "reload" in the log, which matches both "reloaded certificate" and "reload
    // failed", so success and failure each move the count.
    auto reloadCount = [&] {
        const std::string err = stderrText();
        int n = 0;
        for (std::size_t at = 0; (at = err.find("reload", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // before is the count ahead of the signal: 0 the first time, 1 after one reload. The wait ends
    // when the count changes or after about 2 s, and the caller's check of the log then tells
    // which.
    auto hangUp = [&](int before) {
        kill(process.pid, SIGHUP);
        for (int i = 0; i < 100 && reloadCount() == before; ++i) std::this_thread::sleep_for(20ms);
    };
    // A renewed certificate from another CA: new connections get it, the open one goes on.
    std::filesystem::copy_file(other.path + "/server.pem", cert,
                               std::filesystem::copy_options::overwrite_existing);
    // Both halves are replaced before the signal is sent, so the reload does not meet the new
    // certificate beside the old key.
    std::filesystem::copy_file(other.path + "/server.key", key,
                               std::filesystem::copy_options::overwrite_existing);
    hangUp(0);
    EXPECT_NE(stderrText().find("reloaded certificate"), std::string::npos) << stderrText();
    const Reply same = kept.request("/api/ip");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.newConnections, 0) << "the open connection was dropped";
    // A new client has to make a new handshake. It still trusts the first CA, so its failure to
    // verify shows that the new certificate is the one being served.
    Client oldTrust(base());
    EXPECT_EQ(oldTrust.request("/api/ip").code, CURLE_PEER_FAILED_VERIFICATION);
    Client newTrust(base());
    newTrust.ca = other.path + "/ca.pem";
    EXPECT_EQ(newTrust.request("/api/ip").status, 200);

    // A broken file is not taken: the service keeps what it has and says so.
    std::ofstream(key, std::ios::trunc) << "garbage\n";
    hangUp(1);
    EXPECT_NE(stderrText().find("reload failed"), std::string::npos) << stderrText();
    EXPECT_EQ(kept.request("/api/ip").status, 200);
    // SIGHUP ends a process by default, so still running shows that the collector handles it.
    EXPECT_EQ(waitForExit(process, 100ms).ended, false) << "SIGHUP ended the process";
}

TEST_F(CollectorTest, SIGHUPTakesAGoodPrefixTableAndKeepsTheOldOneWhenTheNewOneIsBroken) {
    const std::string table = dir.path + "/prefixes.csv";
    std::ofstream(table) << "203.0.113.0/24,联通\n";
    start("127.0.0.1:0", {"--prefix-table", table});
    Client client(base());
    // The c4 label is fixed at 电信, so the verdict of this report turns on the table alone:
    // mismatch while the prefix is labelled 联通, ok once it is 电信.
    const std::string onTelecom = judgedBody("s", "203.0.113.7", "218.0.0.189 (电信)");
    ASSERT_EQ(client.post("/api/client_submit", onTelecom).status, 200);
    // Read right after the 200 without waiting, so the test also relies on a report being in the
    // database before its reply is sent.
    EXPECT_EQ(storedVerdicts(dbPath), (std::vector<std::string>{"mismatch"}));

    // A table with a bad line is refused whole: reports keep being judged by the old one.
    std::ofstream(table, std::ios::trunc) << "203.0.113.0/24,电信\n203.0.113.7/24,电信\n";
    // The first line of the new file is good and would by itself turn the verdict to ok. A second
    // mismatch below therefore shows that no part of the file was taken.
    kill(process.pid, SIGHUP);
    ASSERT_TRUE(
        waitForLog(process.stderrPath, "prefix table reload failed, keeping the table in use"))
        << stderrText();
    EXPECT_NE(stderrText().find("prefix table " + table + ":2: 203.0.113.7/24 has host bits set"),
              std::string::npos)
        << stderrText();
    ASSERT_EQ(client.post("/api/client_submit", onTelecom).status, 200);
    EXPECT_EQ(storedVerdicts(dbPath), (std::vector<std::string>{"mismatch", "mismatch"}));

    // The mended table: the reports stored are judged anew, and the next ones with it.
    std::ofstream(table, std::ios::trunc) << "203.0.113.0/24,电信\n";
    kill(process.pid, SIGHUP);
    // The verdicts may be read only after this message, since it is logged once the stored rows
    // have been judged again.
    ASSERT_TRUE(
        waitForLog(process.stderrPath, "every stored report judged anew with the new prefix table"))
        << stderrText();
    EXPECT_EQ(storedVerdicts(dbPath), (std::vector<std::string>{"ok", "ok"}));
    ASSERT_EQ(client.post("/api/client_submit", onTelecom).status, 200);
    EXPECT_EQ(storedVerdicts(dbPath), (std::vector<std::string>{"ok", "ok", "ok"}));
    EXPECT_EQ(waitForExit(process, 100ms).ended, false) << "SIGHUP ended the process";
}

TEST_F(CollectorTest, ReadsItsSettingsFromAConfigurationFile) {
    const std::string config = dir.path + "/collector.conf";
    // The keys are the long option names without their dashes. The file has to be complete,
    // because --config is the only option passed.
    std::ofstream(config) << "# settings\nlisten = \"127.0.0.1:0\"\ncert = \"" << certFile()
                          << "\"\nkey = \"" << keyFile() << "\"\ndb = \"" << dbPath
                          << "\"\nsubmit-burst = 1\n";
    ASSERT_TRUE(startCollector(process, {"--config", config}, dir.path));
    port = waitUntilListening(process, 60s);
    ASSERT_NE(port, 0) << stderrText();
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("c1")).status, 200);
    EXPECT_EQ(client.post("/api/client_submit", reportBody("c2")).status, 429)
        << "submit-burst from the file was not applied";
}

// Operators tell the threads apart in top -H and ps -L, and the ingest benchmark counts the
// I/O threads' CPU by these names.
TEST_F(CollectorTest, NamesItsThreadsForWhatTheyDo) {
    // Looks at the test's own process first, so a system without /proc skips the test before a
    // collector is started.
    const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
    if (!std::filesystem::exists(tasks)) GTEST_SKIP() << "no /proc here to read thread names from";
    start("127.0.0.1:0", {"--threads", "3"});
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("named")).status, 200);
    // A multiset, because several threads share the name io. Linux keeps 15 characters of a thread
    // name, so netcheck-collector reads back as netcheck-collec.
    std::multiset<std::string> names;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process.pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    // The main thread keeps the program's name (as pgrep finds it) and is the third I/O thread.
    EXPECT_EQ(names.count("netcheck-collec"), 1u);
    EXPECT_EQ(names.count("io"), 2u);
    for (const char* one : {"writer", "checkpointer", "access-log"})
        EXPECT_EQ(names.count(one), 1u) << one;
}

TEST(CollectorCommandLine, AnswersVersionAndHelpOnStdout) {
    TempDir dir;
    struct Case {
        const char* argument;
        const char* expected;
    };
    for (const Case& c : {Case{"--version", "netcheck-collector 0."},
                          Case{"--help", "--metrics-listen"}, Case{"--help", "--db-max-size"}}) {
        SCOPED_TRACE(c.argument);
        CollectorProcess process;
        ASSERT_TRUE(startCollector(process, {c.argument}, dir.path));
        const ExitStatus status = waitForExit(process, 10s);
        // No certificate, key or database is passed, so the option has to be answered and the
        // process ended before any of them is needed.
        ASSERT_TRUE(status.ended);
        EXPECT_EQ(status.code, 0);
        EXPECT_NE(readFile(process.stdoutPath).find(c.expected), std::string::npos)
            << readFile(process.stdoutPath);
    }
}

}  // namespace
}  // namespace collector_test
