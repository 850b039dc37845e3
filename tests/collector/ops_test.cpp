// Running the collector: the submission rate limit, health and metrics, certificate reload on
// SIGHUP, the configuration file, --version and --help.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collector_fixture.h"

namespace collector_test {
namespace {

Reply plainGet(const std::string& url) {
    Client client("");
    return client.request(url);
}

TEST_F(CollectorTest, LimitsSubmissionsPerAddressWith429) {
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
    std::this_thread::sleep_for(2100ms);  // one token back at 0.5 per second
    EXPECT_EQ(client.post("/api/client_submit", reportBody("r4")).status, 200);
    EXPECT_EQ(readReports(dbPath).size(), 4u);
}

TEST_F(CollectorTest, AnswersHealthAndMetricsOnTheLoopbackListener) {
    start("127.0.0.1:0", {"--metrics-listen", "0"});
    ASSERT_NE(stderrText().find("metrics on http://127.0.0.1:"), std::string::npos) << stderrText();
    const int metrics = metricsPort();
    ASSERT_NE(metrics, 0);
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

TEST_F(CollectorTest, ReloadsItsCertificateOnSIGHUPWithoutDroppingConnections) {
    TempDir other;
    netcheck::testing::writeCertificateFiles(other.path);
    const std::string cert = dir.path + "/live.pem";
    const std::string key = dir.path + "/live.key";
    std::filesystem::copy_file(certFile(), cert);
    std::filesystem::copy_file(keyFile(), key);
    ASSERT_TRUE(startCollector(
        process, {"--listen", "127.0.0.1:0", "--cert", cert, "--key", key, "--db", dbPath},
        dir.path));
    port = waitUntilListening(process, 10s);
    ASSERT_NE(port, 0) << stderrText();
    Client kept(base());
    ASSERT_EQ(kept.request("/api/ip").status, 200);

    auto reloadCount = [&] {
        const std::string err = stderrText();
        int n = 0;
        for (std::size_t at = 0; (at = err.find("reload", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    auto hangUp = [&](int before) {
        kill(process.pid, SIGHUP);
        for (int i = 0; i < 100 && reloadCount() == before; ++i) std::this_thread::sleep_for(20ms);
    };
    // A renewed certificate from another CA: new connections get it, the open one goes on.
    std::filesystem::copy_file(other.path + "/server.pem", cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(other.path + "/server.key", key,
                               std::filesystem::copy_options::overwrite_existing);
    hangUp(0);
    EXPECT_NE(stderrText().find("reloaded certificate"), std::string::npos) << stderrText();
    const Reply same = kept.request("/api/ip");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.newConnections, 0) << "the open connection was dropped";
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
    EXPECT_EQ(waitForExit(process, 100ms).ended, false) << "SIGHUP ended the process";
}

TEST_F(CollectorTest, ReadsItsSettingsFromAConfigurationFile) {
    const std::string config = dir.path + "/collector.conf";
    std::ofstream(config) << "# settings\nlisten = \"127.0.0.1:0\"\ncert = \"" << certFile()
                          << "\"\nkey = \"" << keyFile() << "\"\ndb = \"" << dbPath
                          << "\"\nsubmit-burst = 1\n";
    ASSERT_TRUE(startCollector(process, {"--config", config}, dir.path));
    port = waitUntilListening(process, 10s);
    ASSERT_NE(port, 0) << stderrText();
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("c1")).status, 200);
    EXPECT_EQ(client.post("/api/client_submit", reportBody("c2")).status, 429)
        << "submit-burst from the file was not applied";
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
        ASSERT_TRUE(status.ended);
        EXPECT_EQ(status.code, 0);
        EXPECT_NE(readFile(process.stdoutPath).find(c.expected), std::string::npos)
            << readFile(process.stdoutPath);
    }
}

}  // namespace
}  // namespace collector_test
