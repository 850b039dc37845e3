// The collector behind a TCP load balancer that speaks the PROXY protocol: which peers may send
// the header and which must, with a hand-driven client that sends exactly the header it is
// told; and two collectors behind a real HAProxy (TCP mode, send-proxy-v2, health checks over
// TLS), with clients posting from distinct loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "collector_fixture.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

using netcheck::test::ChildProcess;
using netcheck::test::runCommand;

// A TCP connection from source (a loopback address) to 127.0.0.1:port; -1 on failure.
int connectFrom(const std::string& source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// GET /api/ip from source, with header sent ahead of the TLS handshake: the body of the
// reply, or "refused" when the collector closed the connection before a reply.
std::string ipSeenFrom(int port, const std::string& source, const std::string& header) {
    // A write to a connection the collector closed fails rather than ends the test.
    std::signal(SIGPIPE, SIG_IGN);
    TlsClient c;
    c.fd = connectFrom(source, port);
    if (c.fd < 0) return "no connection";
    // MSG_MORE holds the header back to go out in one segment with the ClientHello, as a
    // balancer's often does: the collector must pass on what it read past the header.
    if (!header.empty() && ::send(c.fd, header.data(), header.size(), MSG_NOSIGNAL | MSG_MORE) !=
                               static_cast<ssize_t>(header.size())) {
        return "refused";
    }
    c.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(c.ctx, caFile().c_str(), nullptr);
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
    c.ssl = SSL_new(c.ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_ctrl(c.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>("localhost"));
    if (SSL_connect(c.ssl) != 1) return "refused";
    if (!c.send("GET /api/ip HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
        return "refused";
    std::string buffer;
    const RawReply reply = readReply(c, buffer, 10s);
    return reply.status == 0 ? "refused" : reply.body;
}

std::string ipJson(const std::string& address) {
    return R"({"ip":")" + address + R"("})";
}

const std::string kSignatureV2("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// A version 2 PROXY header for a TCP client at client (IPv4) to 127.0.0.1:443.
std::string proxyV2(const std::string& client) {
    in_addr a{};
    inet_pton(AF_INET, client.c_str(), &a);
    std::string header = kSignatureV2 + "\x21\x11" + std::string("\x00\x0C", 2);
    header.append(reinterpret_cast<const char*>(&a), 4);
    header += std::string("\x7F\x00\x00\x01", 4) + "\xC3\x50" + std::string("\x01\xBB", 2);
    return header;
}

std::vector<std::string> collectorArgs(const std::string& dbPath) {
    return {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(), "--db", dbPath};
}

TEST(ProxyProtocolPeers, OnlyTrustedBalancersMaySendTheHeaderAndTheyMust) {
    TempDir dir;
    const std::vector<std::string> plain = collectorArgs(dir.path + "/plain.db");
    std::vector<std::string> trusting = collectorArgs(dir.path + "/trusting.db");
    trusting.insert(trusting.end(), {"--proxy-protocol-from", "127.0.0.1/32"});
    CollectorProcess without, with;
    ASSERT_TRUE(startCollector(without, plain, dir.path));
    ASSERT_TRUE(startCollector(with, trusting, dir.path));
    const int plainPort = waitUntilListening(without, 10s);
    const int trustingPort = waitUntilListening(with, 10s);
    ASSERT_GT(plainPort, 0) << readFile(without.stderrPath);
    ASSERT_GT(trustingPort, 0) << readFile(with.stderrPath);

    const std::string v1 = "PROXY TCP4 203.0.113.9 127.0.0.1 50000 443\r\n";
    const struct {
        const char* name;
        std::string source;
        std::string header;
        std::string withoutSetting;  // what /api/ip answers from a collector without it
        std::string withSetting;     // and from one with proxy-protocol-from 127.0.0.1/32
    } cases[] = {
        {"no header from elsewhere", "127.0.0.2", "", ipJson("127.0.0.2"), ipJson("127.0.0.2")},
        {"a header from elsewhere", "127.0.0.2", v1, "refused", "refused"},
        {"a v2 header from elsewhere", "127.0.0.2", proxyV2("203.0.113.9"), "refused", "refused"},
        {"a v1 header from the balancer", "127.0.0.1", v1, "refused", ipJson("203.0.113.9")},
        {"a v2 header from the balancer", "127.0.0.1", proxyV2("198.51.100.4"), "refused",
         ipJson("198.51.100.4")},
        {"a v1 UNKNOWN header from the balancer", "127.0.0.1", "PROXY UNKNOWN\r\n", "refused",
         ipJson("127.0.0.1")},
        {"no header from the balancer", "127.0.0.1", "", ipJson("127.0.0.1"), "refused"},
        {"a malformed header from the balancer", "127.0.0.1",
         "PROXY TCP4 203.0.113.999 127.0.0.1 50000 443\r\n", "refused", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ipSeenFrom(plainPort, c.source, c.header), c.withoutSetting);
        EXPECT_EQ(ipSeenFrom(trustingPort, c.source, c.header), c.withSetting);
    }
    // The access log has the relayed client, never the address a refused header claimed.
    // Its lines are written in batches, within a fraction of a second.
    std::string log = readFile(with.stdoutPath);
    for (int i = 0; i < 100 && log.find(" 198.51.100.4 GET /api/ip 200 ") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(20ms);
        log = readFile(with.stdoutPath);
    }
    EXPECT_NE(log.find(" 203.0.113.9 GET /api/ip 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 198.51.100.4 GET /api/ip 200 "), std::string::npos) << log;
    EXPECT_EQ(readFile(without.stdoutPath).find("203.0.113.9"), std::string::npos);
    EXPECT_NE(readFile(with.stderrPath).find("without a valid PROXY protocol header"),
              std::string::npos);
}

// A balancer that connects and then says nothing is closed after a few seconds, not held.
TEST(ProxyProtocolPeers, ABalancerThatSendsNoHeaderIsClosedAfterAFewSeconds) {
    TempDir dir;
    std::vector<std::string> args = collectorArgs(dir.path + "/r.db");
    args.insert(args.end(), {"--proxy-protocol-from", "127.0.0.0/8"});
    CollectorProcess process;
    ASSERT_TRUE(startCollector(process, args, dir.path));
    const int port = waitUntilListening(process, 10s);
    ASSERT_GT(port, 0) << readFile(process.stderrPath);
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    // Half a header: the rest never comes.
    ASSERT_EQ(::send(fd, "PROXY TCP4 ", 11, MSG_NOSIGNAL), 11);
    EXPECT_TRUE(waitForClose(fd, 9s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 3s);
    EXPECT_LT(took, 8s);
    close(fd);
}

// A stop does not wait for a header that is still to come.
TEST(ProxyProtocolPeers, AStopClosesConnectionsWaitingForTheirHeader) {
    TempDir dir;
    std::vector<std::string> args = collectorArgs(dir.path + "/r.db");
    args.insert(args.end(), {"--proxy-protocol-from", "127.0.0.1"});
    CollectorProcess process;
    ASSERT_TRUE(startCollector(process, args, dir.path));
    const int port = waitUntilListening(process, 10s);
    ASSERT_GT(port, 0) << readFile(process.stderrPath);
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(300ms);  // accepted, its header awaited
    const auto start = std::chrono::steady_clock::now();
    const ExitStatus status = stopCollector(process, SIGTERM, 10s);
    ASSERT_TRUE(status.ended);
    EXPECT_TRUE(status.exited && status.code == 0) << readFile(process.stderrPath);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    close(fd);
}

std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// A port nothing listens on now (the kernel's pick, let go again).
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

// The peers of the stored reports, and the "METHOD PATH STATUS PEER" of the access log.
std::vector<std::string> storedPeers(const std::string& dbPath) {
    std::vector<std::string> peers;
    for (const Row& row : readReports(dbPath)) peers.push_back(row.columns[1]);
    return peers;
}
std::vector<std::string> loggedRequests(const CollectorProcess& process) {
    std::vector<std::string> out;
    for (const std::string& line : lines(readFile(process.stdoutPath)))
        out.push_back(requestOf(line));
    return out;
}
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class HaproxyTest : public ::testing::Test {
  protected:
    TempDir dir;
    CollectorProcess collectors[2];
    int ports[2] = {0, 0};
    int front = 0;
    std::unique_ptr<ChildProcess> haproxy;

    void SetUp() override {
        const std::string program = findProgram("haproxy");
        if (program.empty()) {
            GTEST_SKIP() << "haproxy is not installed (scripts/deps.sh --test installs it); "
                            "the collector was not tested behind it";
        }
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args =
                collectorArgs(dir.path + "/collector-" + std::to_string(i) + ".db");
            args.insert(args.end(), {"--proxy-protocol-from", "127.0.0.1/32"});
            ASSERT_TRUE(startCollector(collectors[i], args, dir.path));
            ports[i] = waitUntilListening(collectors[i], 10s);
            ASSERT_GT(ports[i], 0) << readFile(collectors[i].stderrPath);
        }
        front = freePort();
        // Run as root (in CI), HAProxy drops to nobody once it has bound its port.
        const std::string user = geteuid() == 0 ? "    uid 65534\n    gid 65534\n" : "";
        std::ofstream(dir.path + "/haproxy.cfg")
            << "global\n"
               "    maxconn 200\n"
            << user
            << "defaults\n"
               "    mode tcp\n"
               "    timeout connect 5s\n"
               "    timeout client 30s\n"
               "    timeout server 30s\n"
               "frontend agents\n"
               "    bind 127.0.0.1:"
            << front
            << "\n"
               "    default_backend collectors\n"
               "backend collectors\n"
               "    balance roundrobin\n"
               "    option httpchk GET /healthz\n"
               "    http-check expect status 200\n"
               "    default-server send-proxy-v2 check check-ssl verify none inter 300ms\n"
               "    server c0 127.0.0.1:"
            << ports[0] << "\n    server c1 127.0.0.1:" << ports[1] << "\n";
        haproxy = std::make_unique<ChildProcess>(
            std::vector<std::string>{program, "-db", "-f", dir.path + "/haproxy.cfg"});
        ASSERT_TRUE(haproxy->started()) << haproxy->startError();
        // Up once both collectors have answered a health check.
        for (int i = 0; i < 200 && !(healthChecked(0) && healthChecked(1)); ++i) {
            ASSERT_TRUE(haproxy->running()) << haproxy->err();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(healthChecked(0) && healthChecked(1)) << haproxy->err();
    }

    void TearDown() override {
        if (haproxy) haproxy->stop();
    }

    // The health check comes from the balancer itself (a LOCAL header), and is logged so.
    bool healthChecked(int i) const {
        return contains(loggedRequests(collectors[i]), "GET /healthz 200 127.0.0.1");
    }

    // curl through the balancer from source; returns what it printed, or "" on failure.
    std::string curlFrom(const std::string& source, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {"curl",        "-sS",  "--max-time",      "20",
                                         "--noproxy",   "*",    "--cacert",        caFile(),
                                         "--interface", source, "--fail-with-body"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto result = runCommand(argv, 30s);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(front) + path;
    }
    std::vector<std::string> resolve() const {
        return {"--resolve", "localhost:" + std::to_string(front) + ":127.0.0.1"};
    }
};

TEST_F(HaproxyTest, EachClientIsSeenByItsOwnAddressThroughTheBalancer) {
    const std::string body = dir.path + "/report.json";
    std::ofstream(body) << reportBody("某某大学");
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"};
    // One connection each (an agent's run): its address, then its report. Round robin sends
    // the four connections to the two collectors in turn.
    for (const std::string& source : sources) {
        std::vector<std::string> args = resolve();
        args.insert(args.end(), {url("/api/ip"), "--next", "--noproxy", "*", "--cacert", caFile(),
                                 "--interface", source, "-H", "Content-Type: application/json",
                                 "--data-binary", "@" + body, url("/api/client_submit")});
        for (const auto& r : resolve()) args.push_back(r);
        const std::string out = curlFrom(source, args);
        EXPECT_EQ(out.substr(0, ipJson(source).size()), ipJson(source)) << out;
    }
    std::map<std::string, int> stored;
    for (int i = 0; i < 2; ++i) {
        const auto peers = storedPeers(dir.path + "/collector-" + std::to_string(i) + ".db");
        EXPECT_FALSE(peers.empty()) << "collector " << i << " got no report";
        for (const std::string& peer : peers) ++stored[peer];
        // The access log is written in batches, within a fraction of a second: waited for.
        const auto allLogged = [&](const std::vector<std::string>& logged) {
            for (const std::string& peer : peers)
                if (!contains(logged, "POST /api/client_submit 200 " + peer)) return false;
            return true;
        };
        auto logged = loggedRequests(collectors[i]);
        for (int wait = 0; wait < 100 && !allLogged(logged); ++wait) {
            std::this_thread::sleep_for(20ms);
            logged = loggedRequests(collectors[i]);
        }
        for (const std::string& peer : peers) {
            EXPECT_TRUE(contains(logged, "GET /api/ip 200 " + peer)) << peer;
            EXPECT_TRUE(contains(logged, "POST /api/client_submit 200 " + peer)) << peer;
        }
        // Only the health checks are the balancer's own.
        for (const std::string& line : logged) {
            if (line.find(" 127.0.0.1") != std::string::npos) {
                EXPECT_EQ(line, "GET /healthz 200 127.0.0.1");
            }
        }
    }
    EXPECT_EQ(stored, (std::map<std::string, int>{{"127.0.0.2", 2}, {"127.0.0.3", 2}}));
}

// The collectors behind the balancer still refuse a header from anyone but the balancer: a
// client that reaches a collector directly cannot claim another address.
TEST_F(HaproxyTest, AHeaderFromAnyoneButTheBalancerIsRefused) {
    const std::string claim = "PROXY TCP4 203.0.113.9 127.0.0.1 50000 443\r\n";
    EXPECT_EQ(ipSeenFrom(ports[0], "127.0.0.2", claim), "refused");
    EXPECT_EQ(ipSeenFrom(ports[0], "127.0.0.2", proxyV2("203.0.113.9")), "refused");
    EXPECT_EQ(ipSeenFrom(ports[0], "127.0.0.2", ""), ipJson("127.0.0.2"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(readFile(collectors[i].stdoutPath).find("203.0.113.9"), std::string::npos);
    }
}

}  // namespace
}  // namespace collector_test
