// The real agent binary, run inside a client namespace whose only link leads to a server
// namespace holding the collector and dnsmasq. Standard output is compared byte for byte, and
// the report the collector stored is compared with the one the run must have sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "dnsmasq_server.h"
#include "net_namespace.h"
#include "report.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace netcheck::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerIP = "10.77.0.1";
constexpr const char* kClientIP = "10.77.0.2";
constexpr const char* kAliasIP = "10.77.1.2";
constexpr const char* kHosts = "127.0.0.1 localhost\n10.77.0.1 collector.e2e.test\n";
constexpr const char* kResolvConf =
    "search e2e.test\nnameserver 10.77.0.1\nnameserver 10.77.0.1\noptions timeout:1 attempts:1\n";
constexpr const char* kAnswers = "112.0.0.139 (移动), 218.0.0.189 (电信)";

const std::string kGreeting =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n"
    "请输入您的学校名称 (按回车确认): "
    "正在收集网络信息，请稍候...\n";

struct StoredReport {
    std::string peer, rawBody;
};

// The reports as stored, read back through the collector's own export (the body is kept
// packed in the database).
std::vector<StoredReport> storedReports(const std::string& dbPath) {
    std::vector<StoredReport> rows;
    const std::string command =
        std::string(COLLECTOR_BINARY) + " export --format jsonl --db '" + dbPath + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), &pclose);
    if (out == nullptr) return rows;
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;)
        text.append(buffer, n);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (line.is_object()) rows.push_back({line.value("peer", ""), line.value("raw_body", "")});
        start = end + 1;
    }
    return rows;
}

// What the summary shows for the client namespace's one interface.
std::string summary(const std::string& school, const std::string& outboundIF,
                    const std::string& publicIP, const std::string& c4, const std::string& dns) {
    return "\n学校名称:      " + school + "\n本地配置 IP:      " + outboundIF +
           "\nNAT出口 IP:       " + publicIP + "\nDNS拨测多线域名c4.e2e.test结果:  " + c4 +
           "\nDNS配置信息:\n  > eth0\n    IP:  10.77.0.2, 10.77.1.2\n    DNS: " + dns +
           "\n\n注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n正在上报至服务器...\n";
}

class AgentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        NETCHECK_REQUIRE_NETNS();
        netcheck::testing::writeCertificateFiles(certDir.path, {"collector.e2e.test", kServerIP});
        server = std::make_unique<NetNamespace>();
        ASSERT_TRUE(server->ok()) << server->error();
    }

    // The client namespace: eth0 (with an alias label) towards the server namespace's gw0.
    void makeClient(const std::string& resolvConf, bool defaultRoute = true) {
        NetNamespaceConfig config;
        VethLink link;
        link.addresses = {std::string(kClientIP) + "/24"};
        link.peerAddresses = {std::string(kServerIP) + "/24"};
        link.peerNamespace = server->name();
        link.defaultRoute = defaultRoute;
        config.links.push_back(link);
        config.resolvConf = resolvConf;
        config.hosts = kHosts;
        client = std::make_unique<NetNamespace>(config);
        ASSERT_TRUE(client->ok()) << client->error();
        RunResult alias =
            runCommand({"ip", "-n", client->name(), "addr", "add", std::string(kAliasIP) + "/24",
                        "dev", "eth0", "label", "eth0:1"},
                       10s);
        ASSERT_TRUE(alias.finished && alias.exitCode == 0) << alias.err;
    }

    void startDns() {
        DnsmasqConfig config;
        config.listenAddress = kServerIP;
        config.records = {{"c4.e2e.test", "112.0.0.139"},
                          {"c4.e2e.test", "218.0.0.189"},
                          {"c4.e2e.test", "2408:c612::1"}};
        dns = std::make_unique<DnsmasqServer>(*server, config);
        ASSERT_TRUE(dns->ok()) << dns->error();
    }

    // Starts the real collector (or, with a status, the stand-in that answers every report
    // with it) on the server side and waits until it listens.
    void startService(int failStatus = 0) {
        std::vector<std::string> argv;
        if (failStatus == 0) {
            argv = {COLLECTOR_BINARY,
                    "--listen",
                    std::string(kServerIP) + ":8443",
                    "--cert",
                    certDir.path + "/server.pem",
                    "--key",
                    certDir.path + "/server.key",
                    "--db",
                    dataDir.path + "/reports.db"};
        } else {
            argv = {FAKE_SERVICE_BINARY,
                    kServerIP,
                    "8443",
                    certDir.path + "/server.pem",
                    certDir.path + "/server.key",
                    std::to_string(failStatus)};
        }
        service = &server->spawn(argv);
        ASSERT_TRUE(service->started()) << service->startError();
        for (int i = 0; i < 100 && service->err().find("listening") == std::string::npos; ++i) {
            ASSERT_TRUE(service->running()) << service->err();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(service->err().find("listening"), std::string::npos) << service->err();
    }

    RunResult runAgent(std::optional<std::string> input, std::vector<std::string> env = {},
                       std::vector<std::string> wrapper = {}, const char* agent = AGENT_BINARY) {
        ChildOptions options;
        options.stdinText = std::move(input);
        options.environment = std::move(env);
        options.environment.push_back("SSL_CERT_FILE=" + certDir.path + "/ca.pem");
        wrapper.push_back(agent);
        return client->run(wrapper, 120s, options);
    }

    // The routing table as netstat prints it inside the client namespace.
    std::string clientRoutes() {
        RunResult r = client->run({"netstat", "-rn", "-f", "inet"}, 10s);
        return r.out;
    }

    ClientData expectedReport(const std::string& school, const std::string& c4,
                              const std::string& dnsList, const std::string& dnsJoined) {
        return ClientData{school,
                          kClientIP,
                          kClientIP,
                          dnsJoined,
                          "eth0|10.77.0.2,10.77.1.2|" + dnsList,
                          clientRoutes(),
                          "eth0 (10.77.0.2)",
                          c4};
    }

    // The agent started through `sh -c 'exec agent REDIRECTIONS'`, its standard streams closed
    // that way. The numbers of the closed streams are the first ones free: neither the route
    // pipe nor a socket may take them, or the routes go missing and the summary goes into a
    // connection.
    void runWithClosedStreams(const std::string& redirections) {
        makeClient(kResolvConf);
        startDns();
        startService();
        ClientData want = expectedReport("未知学校", kAnswers, "10.77.0.1,10.77.0.1", "10.77.0.1");
        ASSERT_NE(want.Routes.find("10.77.0.0"), std::string::npos) << want.Routes;
        RunResult run =
            runAgent(std::nullopt, {}, {"/bin/sh", "-c", "exec \"$0\" " + redirections});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        auto rows = storedReports(dataDir.path + "/reports.db");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].rawBody, encodeReport(want));
    }

    TempDir certDir{"netcheck-e2e"}, dataDir{"netcheck-e2e"};
    std::unique_ptr<NetNamespace> server;
    std::unique_ptr<NetNamespace> client;
    std::unique_ptr<DnsmasqServer> dns;
    ChildProcess* service = nullptr;
};

TEST_F(AgentEndToEnd, HappyPath) {
    makeClient(kResolvConf);
    startDns();
    startService();
    RunResult run = runAgent("  E2E 大学 \r\n");
    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kGreeting +
                           summary("E2E 大学", "eth0 (10.77.0.2)", kClientIP, kAnswers,
                                   "10.77.0.1, 10.77.0.1") +
                           "上报成功！感谢您的配合。\n");
    EXPECT_EQ(run.err, "");

    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].peer, kClientIP);
    EXPECT_EQ(rows[0].rawBody, encodeReport(expectedReport("E2E 大学", kAnswers,
                                                           "10.77.0.1,10.77.0.1", "10.77.0.1")));
    EXPECT_GE(dns->queriesFor("c4.e2e.test"), 1);
    // One request each, both from the client's address.
    service->stop();
    // One access-log line each, with the agent's user agent.
    const std::regex logged(
        R"(\S+ 10\.77\.0\.2 GET /api/ip 200 \d+ \S+ "netcheck/[0-9.]+"\n)"
        R"(\S+ 10\.77\.0\.2 POST /api/client_submit 200 \d+ \S+ "netcheck/[0-9.]+"\n)");
    EXPECT_TRUE(std::regex_match(service->out(), logged)) << service->out();
}

TEST_F(AgentEndToEnd, NoInputGivesUnknownSchool) {
    makeClient(kResolvConf);
    startDns();
    startService();
    RunResult run = runAgent(std::nullopt);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.out, kGreeting +
                           summary("未知学校", "eth0 (10.77.0.2)", kClientIP, kAnswers,
                                   "10.77.0.1, 10.77.0.1") +
                           "上报成功！感谢您的配合。\n");
    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].rawBody.find(R"("school":"未知学校")"), std::string::npos);
}

TEST_F(AgentEndToEnd, ServiceAnswering500WithEmptyBody) {
    makeClient(kResolvConf);
    startDns();
    startService(500);
    RunResult run = runAgent("x\n");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              kGreeting +
                  summary("x", "eth0 (10.77.0.2)", kClientIP, kAnswers, "10.77.0.1, 10.77.0.1") +
                  "上报失败, 服务端返回异常状态码: 500, 信息: \n");
}

TEST_F(AgentEndToEnd, ServiceDown) {
    makeClient(kResolvConf);
    startDns();
    RunResult run = runAgent("x\n");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    std::string head =
        kGreeting + summary("x", "eth0 (10.77.0.2)", "", kAnswers, "10.77.0.1, 10.77.0.1");
    ASSERT_EQ(run.out.substr(0, head.size()), head);
    std::string outcome = run.out.substr(head.size());
    EXPECT_TRUE(std::regex_match(
        outcome, std::regex("上报失败: 连接服务器错误 \\(Post "
                            "\"https://collector\\.e2e\\.test:8443/api/client_submit\": "
                            "Failed to connect to collector\\.e2e\\.test port 8443[^\n]*\\)\n")))
        << outcome;
}

TEST_F(AgentEndToEnd, NoUsableNameServerFallsBackToSystemResolver) {
    // No nameserver line parses (a zone suffix, a comment, a tab); the hosts file answers.
    makeClient(
        "nameserver fe80::1%eth0\n# nameserver 10.77.0.1\nnameserver\t10.77.0.1\n"
        "options timeout:1 attempts:1\n");
    ASSERT_TRUE(client->writeHosts(std::string(kHosts) + "198.18.0.7 c4.e2e.test\n"));
    startService();
    RunResult run = runAgent("x\n");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.out, kGreeting +
                           summary("x", "eth0 (10.77.0.2)", kClientIP, "198.18.0.7 (移动)", "") +
                           "上报成功！感谢您的配合。\n");
    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rawBody, encodeReport(expectedReport("x", "198.18.0.7 (移动)", "", "")));
}

TEST_F(AgentEndToEnd, NoDefaultRouteLeavesOutboundEmpty) {
    makeClient(kResolvConf, /*defaultRoute=*/false);
    ASSERT_TRUE(client->writeHosts(std::string(kHosts) + "112.0.0.139 c4.e2e.test\n"));
    startService();
    RunResult run = runAgent("x\n");
    ASSERT_TRUE(run.finished);
    // No outbound interface, so no probe server: the system resolver answers from hosts.
    EXPECT_EQ(run.out,
              kGreeting +
                  summary("x", "", kClientIP, "112.0.0.139 (移动)", "10.77.0.1, 10.77.0.1") +
                  "上报成功！感谢您的配合。\n");
    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    ClientData want = expectedReport("x", "112.0.0.139 (移动)", "10.77.0.1,10.77.0.1", "10.77.0.1");
    want.LocalIP = "";
    want.OutboundIF = "";
    EXPECT_EQ(rows[0].rawBody, encodeReport(want));
}

TEST_F(AgentEndToEnd, NetstatMissingFromPath) {
    makeClient(kResolvConf);
    startDns();
    startService();
    RunResult run = runAgent("x\n", {"PATH=/nonexistent"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.out.substr(run.out.size() - std::string("上报成功！感谢您的配合。\n").size()),
              "上报成功！感谢您的配合。\n");
    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].rawBody.find(R"("routes":"无法获取路由表")"), std::string::npos);
}

TEST_F(AgentEndToEnd, NetstatInheritsOnlyTheStandardStreams) {
    // The command lists the descriptors it was started with, as the routing table; it starts
    // while the other threads open sockets and files.
    TempDir bin{"netcheck-e2e"};
    std::filesystem::create_symlink(OPEN_DESCRIPTORS_BINARY, bin.file("netstat"));
    makeClient(kResolvConf);
    startDns();
    startService();
    RunResult run = runAgent("x\n", {"PATH=" + bin.path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    ClientData want = expectedReport("x", kAnswers, "10.77.0.1,10.77.0.1", "10.77.0.1");
    want.Routes = "0\n1\n2\n";
    EXPECT_EQ(rows[0].rawBody, encodeReport(want));
}

TEST_F(AgentEndToEnd, ProbesWhoseThreadsCannotStartRunInline) {
    // An ordinary user limited to one process: no thread can be made, nor a child for netstat.
    // The agent names the service by address, as libcurl's name lookups need a thread too.
    makeClient(kResolvConf);
    startDns();
    startService();
    std::filesystem::permissions(
        certDir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
    // That user runs a copy in the folder it may enter: the build folder may lie below one it
    // may not (a clone in root's home, or in a folder of mode 0700).
    const std::string agent = certDir.path + "/agent";
    std::filesystem::copy_file(AGENT_BY_ADDRESS_BINARY, agent);
    // LeakSanitizer's check at exit needs a thread of its own (ignored outside that build).
    RunResult run = runAgent(
        "  E2E 大学 \r\n", {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=1"},
        agent.c_str());
    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, kGreeting +
                           summary("E2E 大学", "eth0 (10.77.0.2)", kClientIP, kAnswers,
                                   "10.77.0.1, 10.77.0.1") +
                           "上报成功！感谢您的配合。\n");
    auto rows = storedReports(dataDir.path + "/reports.db");
    ASSERT_EQ(rows.size(), 1u);
    ClientData want = expectedReport("E2E 大学", kAnswers, "10.77.0.1,10.77.0.1", "10.77.0.1");
    want.Routes = "无法获取路由表";
    EXPECT_EQ(rows[0].rawBody, encodeReport(want));
}

TEST_F(AgentEndToEnd, StartedWithStdinAndStdoutClosed) {
    runWithClosedStreams("<&- >&-");
}

TEST_F(AgentEndToEnd, StartedWithAllStandardStreamsClosed) {
    runWithClosedStreams("<&- >&- 2>&-");
}

TEST_F(AgentEndToEnd, HugeInputLineAndHugeResolvConf) {
    // A 1 MB resolv.conf full of junk and NUL bytes still yields its one valid server, and a
    // 10 MB school name goes through the whole run; the service refuses a report that large.
    std::string conf;
    while (conf.size() < 1024 * 1024) conf += std::string("# junk\0\tnameserver x\n", 21);
    conf += "nameserver 10.77.0.1\noptions timeout:1 attempts:1\n";
    makeClient(conf);
    startDns();
    startService();
    std::string school(10 * 1024 * 1024, 'x');
    RunResult run = runAgent(school + "\n");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kGreeting +
                           summary(school, "eth0 (10.77.0.2)", kClientIP, kAnswers, "10.77.0.1") +
                           "上报失败, 服务端返回异常状态码: 400, 信息: body over 1 MiB\n");
}

TEST_F(AgentEndToEnd, CleanUnderValgrind) {
#if defined(NETCHECK_SANITIZED) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build: valgrind runs in the plain build";
#else
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    makeClient(kResolvConf);
    startDns();
    startService();
    RunResult run =
        runAgent("valgrind\n", {},
                 {"/usr/bin/valgrind", "--quiet", "--leak-check=full",
                  "--show-leak-kinds=definite,indirect,possible",
                  "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=1"},
                 AGENT_PATIENT_BINARY);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The service's access log says whether the address GET reached it, and what it got.
    EXPECT_EQ(run.out, kGreeting +
                           summary("valgrind", "eth0 (10.77.0.2)", kClientIP, kAnswers,
                                   "10.77.0.1, 10.77.0.1") +
                           "上报成功！感谢您的配合。\n")
        << "service log:\n" << service->out() << service->err();
#endif
}

}  // namespace
}  // namespace netcheck::test
