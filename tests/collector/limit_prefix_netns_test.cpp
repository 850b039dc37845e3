// The limits' client key over real IPv6 and IPv4 sources: the collector and curl inside a
// network namespace of the test's own, whose interface holds two addresses of one /64, one of
// another /64 and two IPv4 addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.h"
#include "net_namespace.h"

namespace collector_test {
namespace {

using netcheck::test::NetNamespace;
using netcheck::test::NetNamespaceConfig;
using netcheck::test::VethLink;

const std::string kSameA = "2001:db8:77::2";
const std::string kSameB = "2001:db8:77:0:ffff::3";  // the same /64 as kSameA
const std::string kOther = "2001:db8:78::2";
const std::string kV4A = "10.77.0.2";
const std::string kV4B = "10.77.0.3";

class LimitPrefixTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string body = dir.path + "/report.json";
    std::string passwordPath = dir.path + "/admin-password";
    std::unique_ptr<NetNamespace> ns;

    void SetUp() override {
        NETCHECK_REQUIRE_NETNS();
        NetNamespaceConfig config;
        VethLink link;
        link.addresses = {kSameA + "/64", kSameB + "/64", kOther + "/64", kV4A + "/24",
                          kV4B + "/24"};
        link.peerAddresses = {"2001:db8:77::1/64", "10.77.0.1/24"};
        config.links.push_back(link);
        ns = std::make_unique<NetNamespace>(config);
        ASSERT_TRUE(ns->ok()) << ns->error();
        std::ofstream(body) << reportBody("某某大学");
        const std::string command = "printf '%s\\n' 'a staff password here' | " +
                                    std::string(COLLECTOR_BINARY) + " --hash-password > " +
                                    passwordPath + " && chmod 600 " + passwordPath;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // The collector on [::]:port inside the namespace, serving IPv6 and IPv4.
    void startCollector(int port, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {COLLECTOR_BINARY,
                                         "--listen",
                                         "[::]:" + std::to_string(port),
                                         "--cert",
                                         certFile(),
                                         "--key",
                                         keyFile(),
                                         "--db",
                                         dir.path + "/reports-" + std::to_string(port) + ".db",
                                         "--admin-password-file",
                                         passwordPath,
                                         "--submit-burst",
                                         "2",
                                         "--submit-rate",
                                         "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        netcheck::test::ChildOptions options;
        auto& child = ns->spawn(argv, options);
        ASSERT_TRUE(child.started()) << child.startError();
        for (int i = 0; i < 500 && child.err().find("listening on") == std::string::npos; ++i) {
            ASSERT_TRUE(child.running()) << child.err();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(child.err().find("listening on"), std::string::npos) << child.err();
    }

    // One request with curl from source to the collector's address of the same family.
    long request(int port, const std::string& source, const std::string& path,
                 const std::vector<std::string>& data) {
        const bool v6 = source.find(':') != std::string::npos;
        const std::string at = std::string("localhost:") + std::to_string(port) + ":" +
                               (v6 ? "[2001:db8:77::1]" : "10.77.0.1");
        std::vector<std::string> argv = {
            "curl",        "-sS",
            "-o",          "/dev/null",
            "-w",          "%{http_code}",
            "--max-time",  "20",
            "--noproxy",   "*",
            "--cacert",    caFile(),
            "--interface", source,
            "--resolve",   at,
            "-H",          "Origin: https://localhost:" + std::to_string(port)};
        argv.insert(argv.end(), data.begin(), data.end());
        argv.push_back("https://localhost:" + std::to_string(port) + path);
        const auto result = ns->run(argv, 30s);
        EXPECT_TRUE(result.finished) << result.err;
        return std::atol(result.out.c_str());
    }
    long submit(int port, const std::string& source) {
        return request(port, source, "/api/client_submit",
                       {"-H", "Content-Type: application/json", "--data-binary", "@" + body});
    }
    long wrongLogin(int port, const std::string& source) {
        return request(port, source, "/admin/login", {"--data", "password=wrong"});
    }
};

TEST_F(LimitPrefixTest, TheAddressesOfOneIPv6SlashSixtyFourShareTheirLimits) {
    startCollector(8443, {});
    // A bucket of two reports for the whole /64, whichever of its addresses sends them.
    EXPECT_EQ(submit(8443, kSameA), 200);
    EXPECT_EQ(submit(8443, kSameB), 200);
    EXPECT_EQ(submit(8443, kSameB), 429);
    EXPECT_EQ(submit(8443, kSameA), 429);
    // Another /64 and each IPv4 address have buckets of their own.
    EXPECT_EQ(submit(8443, kOther), 200);
    EXPECT_EQ(submit(8443, kV4A), 200);
    EXPECT_EQ(submit(8443, kV4A), 200);
    EXPECT_EQ(submit(8443, kV4A), 429);
    EXPECT_EQ(submit(8443, kV4B), 200);

    // Five wrong passwords from one address lock out its whole /64, and nothing else.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wrongLogin(8443, kSameA), 403) << i;
    EXPECT_EQ(wrongLogin(8443, kSameB), 429);
    EXPECT_EQ(wrongLogin(8443, kOther), 403);
    EXPECT_EQ(wrongLogin(8443, kV4A), 403);
}

TEST_F(LimitPrefixTest, TheConnectionCapCountsTheSlashSixtyFourToo) {
    startCollector(8445, {"--max-connections-per-peer", "1", "--metrics-listen", "9465"});
    // One connection from kSameA held open: a report whose body is still coming.
    ns->spawn({"sh", "-c",
               "sleep 8 | curl -sS -o /dev/null --noproxy '*' --cacert " + caFile() +
                   " --interface " + kSameA +
                   " --resolve localhost:8445:[2001:db8:77::1] -X POST -T - "
                   "-H 'Content-Type: application/json' https://localhost:8445/api/client_submit"});
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        const auto metrics = ns->run(
            {"curl", "-s", "--noproxy", "*", "--max-time", "5", "http://127.0.0.1:9465/metrics"},
            10s);
        // The held connection and the scrape's own: both listeners count in the same caps.
        held = metrics.out.find("netcheck_collector_open_connections 2") != std::string::npos;
        if (!held) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(submit(8445, kSameB), 503);  // the same /64: over its cap
    EXPECT_EQ(submit(8445, kOther), 200);
    EXPECT_EQ(submit(8445, kV4A), 200);
}

TEST_F(LimitPrefixTest, ThePrefixLengthIsASetting) {
    startCollector(8444, {"--limit-ipv6-prefix", "128"});
    EXPECT_EQ(submit(8444, kSameA), 200);
    EXPECT_EQ(submit(8444, kSameA), 200);
    EXPECT_EQ(submit(8444, kSameA), 429);
    EXPECT_EQ(submit(8444, kSameB), 200);
}

}  // namespace
}  // namespace collector_test
