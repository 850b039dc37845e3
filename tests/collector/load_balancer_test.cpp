// The collector behind a TCP load balancer that speaks the PROXY protocol: which peers may send
// the header and which must, with a hand-driven client that sends exactly the header it is
// told; two collectors behind a real HAProxy (TCP mode, send-proxy-v2, health checks over
// TLS), with clients posting from distinct loopback addresses; and two collectors on one
// PostgreSQL database behind HAProxy as it ships, one of them killed under load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "collector_fixture.h"
#include "pg_handles.h"
#include "pg_schema.h"
#include "pg_server.h"
#include "postgres_connection.h"
#include "raw_tls.h"
#include "sql_connection.h"
#include "store_fixture.h"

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
    const int plainPort = waitUntilListening(without, 60s);
    const int trustingPort = waitUntilListening(with, 60s);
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
    const int port = waitUntilListening(process, 60s);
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
    const int port = waitUntilListening(process, 60s);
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

// Two collectors behind a real HAProxy that the test starts (TCP mode, send-proxy-v2, health
// checks over TLS). The fixtures start the collectors, then the balancer with the backend
// settings they test. HAProxy is stopped in TearDown and the collectors by their destructors,
// also when SetUp failed half way.
class BalancerTest : public ::testing::Test {
  protected:
    TempDir dir;
    CollectorProcess collectors[2];
    int ports[2] = {0, 0};
    int front = 0;
    std::string haproxyProgram;
    std::unique_ptr<ChildProcess> haproxy;
    // Where the balancer's stats socket goes, as the shipped haproxy.cfg has one ("": none).
    std::string statsSocket;

    void SetUp() override {
        haproxyProgram = findProgram("haproxy");
        if (haproxyProgram.empty()) {
            GTEST_SKIP() << "haproxy is not installed (scripts/deps.sh --test installs it); "
                            "the collector was not tested behind it";
        }
    }

    void TearDown() override {
        if (haproxy) haproxy->stop();
    }

    // Collector i with args, trusting the balancer's PROXY headers; waits until it listens.
    void startBehindBalancer(int i, std::vector<std::string> args) {
        args.insert(args.end(), {"--proxy-protocol-from", "127.0.0.1/32"});
        ASSERT_TRUE(startCollector(collectors[i], args, dir.path));
        ports[i] = waitUntilListening(collectors[i], 60s);
        ASSERT_GT(ports[i], 0) << readFile(collectors[i].stderrPath);
    }

    // HAProxy on a free port of 127.0.0.1 in front of both collectors: backend holds the lines
    // of its backend section but the servers, serverSettings its default-server settings. Up
    // once both collectors have answered a health check.
    void startBalancer(const std::vector<std::string>& backend, const std::string& serverSettings) {
        front = freePort();
        // Run as root (in CI), HAProxy drops to nobody once it has bound its port.
        const std::string user = geteuid() == 0 ? "    uid 65534\n    gid 65534\n" : "";
        std::ofstream config(dir.path + "/haproxy.cfg");
        config << "global\n"
                  "    maxconn 200\n"
               << user
               << (statsSocket.empty() ? ""
                                       : "    stats socket " + statsSocket +
                                             " mode 600 level admin\n")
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
                  "backend collectors\n";
        for (const std::string& line : backend) config << "    " << line << "\n";
        config << "    default-server " << serverSettings
               << "\n    server c0 127.0.0.1:" << ports[0]
               << "\n    server c1 127.0.0.1:" << ports[1] << "\n";
        config.close();
        haproxy = std::make_unique<ChildProcess>(
            std::vector<std::string>{haproxyProgram, "-db", "-f", dir.path + "/haproxy.cfg"});
        ASSERT_TRUE(haproxy->started()) << haproxy->startError();
        for (int i = 0; i < 200 && !(healthChecked(0) && healthChecked(1)); ++i) {
            ASSERT_TRUE(haproxy->running()) << haproxy->err();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(healthChecked(0) && healthChecked(1)) << haproxy->err();
    }

    // The health check comes from the balancer itself (a LOCAL header), and is logged so.
    bool healthChecked(int i) const {
        return contains(loggedRequests(collectors[i]), "GET /healthz 200 127.0.0.1");
    }

    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(front) + path;
    }
};

// Two collectors, each on its own SQLite file, taking turns (round robin).
class HaproxyTest : public BalancerTest {
  protected:
    void SetUp() override {
        BalancerTest::SetUp();
        if (IsSkipped()) return;
        for (int i = 0; i < 2; ++i) {
            ASSERT_NO_FATAL_FAILURE(startBehindBalancer(
                i, collectorArgs(dir.path + "/collector-" + std::to_string(i) + ".db")));
        }
        ASSERT_NO_FATAL_FAILURE(startBalancer(
            {"balance roundrobin", "option httpchk GET /healthz", "http-check expect status 200"},
            "send-proxy-v2 check check-ssl verify none inter 300ms"));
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

// The shipped collector/dist/haproxy.cfg's backend section but its servers, and its
// default-server settings with the health checks' timing replaced by checkTiming: the tests
// run the balancing, retries and redispatch an operator installs.
struct BackendSettings {
    std::vector<std::string> lines;
    std::string serverSettings;
};
BackendSettings shippedBackend(const std::string& checkTiming) {
    std::istringstream in(readFile(std::string(SOURCE_DIR) + "/collector/dist/haproxy.cfg"));
    BackendSettings out;
    bool inBackend = false;
    for (std::string line; std::getline(in, line);) {
        line.erase(std::min(line.find('#'), line.size()));
        const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string word; split >> word;) words.push_back(word);
        if (words.empty()) continue;
        if (!indented) {
            inBackend = words[0] == "backend";
            continue;
        }
        if (!inBackend || words[0] == "server") continue;
        if (words[0] == "default-server") {
            for (std::size_t i = 1; i < words.size(); ++i) {
                static const std::set<std::string> timing = {"inter", "fastinter", "downinter",
                                                             "fall", "rise"};
                if (timing.count(words[i]) != 0) {
                    ++i;  // and its value
                    continue;
                }
                out.serverSettings += words[i] + " ";
            }
            out.serverSettings += checkTiming;
            continue;
        }
        std::string joined = words[0];
        for (std::size_t i = 1; i < words.size(); ++i) joined += " " + words[i];
        out.lines.push_back(joined);
    }
    return out;
}

// One report posted through the balancer from source on a connection of its own, as an agent's
// run opens one: the HTTP status, or 0 when the connection failed or was cut.
long postFrom(const std::string& ca, const std::string& source, int front,
              const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 0;
    std::string answer;
    const std::string url = "https://127.0.0.1:" + std::to_string(front) + "/api/client_submit";
    const std::string from = "host!" + source;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Client::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

// The reports a collector logged as stored, from the clients' addresses.
int postsLogged(const CollectorProcess& collector) {
    int posts = 0;
    for (const std::string& line : loggedRequests(collector)) {
        posts += line == "POST /api/client_submit 200 127.0.0.2" ||
                 line == "POST /api/client_submit 200 127.0.0.3";
    }
    return posts;
}

// The peer and school of every stored report (schools read from the packed bodies).
std::vector<std::pair<std::string, std::string>> storedPeersAndSchools(const std::string& uri) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string error;
    collector::PgConnection conn = collector::connectPostgres(uri, error);
    EXPECT_NE(conn, nullptr) << error;
    if (conn == nullptr) return out;
    collector::PostgresConnection db(std::move(conn));
    collector::SqlRows rows;
    EXPECT_TRUE(collector::sqlRun(db, "SELECT peer, body FROM reports ORDER BY id", {}, &rows))
        << db.error;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const std::string body = collector::sqlRowText(rows, i, 1);
        collector::CheckedReport fields;
        std::string raw;
        EXPECT_TRUE(collector::readStoredReport(body.data(), body.size(), {}, fields, raw));
        out.emplace_back(collector::sqlRowText(rows, i, 0), fields[collector::ReportField::School]);
    }
    return out;
}

// Two collectors on one PostgreSQL database (a cluster of the test's own) behind HAProxy set
// up as collector/dist/haproxy.cfg ships it. A derived fixture that sets staffPages in its
// constructor has both serve the staff pages with one password file (kStaffPassword) and one
// session key file, as DEPLOYMENT.md has the operator copy them to both machines.
class HaproxyPostgresTest : public BalancerTest {
  protected:
    static constexpr const char* kStaffPassword = "a staff password, 两台共用";
    // Checks every 300 ms keep the set-up short; a dead server is marked down only after ten
    // of them fail (3 s), so until then the retries and the redispatch alone take its
    // connections elsewhere, as in the shipped 3 x 5 s.
    static constexpr const char* kCheckTiming = "inter 300ms fall 10 rise 2";

    bool staffPages = false;
    std::string passwordFile = dir.file("admin-password");
    std::string sessionKeyFile = dir.file("admin-session.key");
    std::string pgUri;  // a database of its own on the test run's cluster

    void SetUp() override {
        BalancerTest::SetUp();
        if (IsSkipped()) return;
        if (!sharedPg().available()) GTEST_SKIP() << sharedPg().skipReason();
        pgUri = freshPgDatabase();
        ASSERT_FALSE(pgUri.empty());
        std::vector<std::string> args = collectorArgs(pgUri);
        args.insert(args.end(), {"--submit-burst", "1000000000"});
        if (staffPages) {
            ASSERT_NO_FATAL_FAILURE(writePasswordFile());
            args.insert(args.end(), {"--admin-password-file", passwordFile, "--session-key-file",
                                     sessionKeyFile});
        }
        // One after the other: the first makes the schema and the session key, the second
        // finds both.
        for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(startBehindBalancer(i, args));
        const BackendSettings shipped = shippedBackend(kCheckTiming);
        ASSERT_FALSE(shipped.lines.empty() || shipped.serverSettings.empty())
            << "no backend section in collector/dist/haproxy.cfg";
        ASSERT_NO_FATAL_FAILURE(startBalancer(shipped.lines, shipped.serverSettings));
    }

    void TearDown() override {
        BalancerTest::TearDown();
        // The collectors end before the database server, a member of this class, is stopped.
        for (CollectorProcess& c : collectors) {
            if (c.pid > 0 && !stopCollector(c, SIGTERM, 10s).ended) stopCollector(c, SIGKILL, 5s);
        }
    }

    // The password file as an operator makes it: --hash-password, readable by its owner alone.
    void writePasswordFile() {
        netcheck::test::ChildOptions options;
        options.stdinText = std::string(kStaffPassword) + "\n";
        ChildProcess hash({COLLECTOR_BINARY, "--hash-password"}, options);
        ASSERT_TRUE(hash.wait(30s));
        ASSERT_EQ(hash.exitCode(), 0) << hash.err();
        std::ofstream(passwordFile) << hash.out();
        ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
    }
};

// kill -9 of one collector while clients post through the balancer, each report sent again
// until it gets its 200 as an agent's user would: the balancer takes new connections to the
// other collector at once, every 200 is a row, and every row was sent (a report whose COMMIT
// was made just before the kill may be stored once more when it is sent again).
TEST_F(HaproxyPostgresTest, AKilledCollectorLosesNoAcknowledgedReportAndTheOtherTakesTheTraffic) {
    using Clock = std::chrono::steady_clock;
    constexpr int kClients = 4;
    const std::string sources[] = {"127.0.0.2", "127.0.0.3"};
    const std::string ca = caFile();
    // One client's account, written by its thread alone.
    struct Tally {
        std::set<std::string> sent, acknowledged;
        std::set<std::string> failedOnce;  // the reports a post of which failed
        std::map<long, int> unexpected;    // HTTP answers other than 200, by status
        int failedBeforeKill = 0;
        int failedAfterGone = 0;  // posts begun after the killed collector was reaped
        int acknowledgedAfterKill = 0;
        bool gaveUp = false;
        Clock::time_point backAfterKill{};  // the first 200 to a post begun after the kill
    };
    Tally tallies[kClients];
    std::atomic<bool> killed{false}, gone{false}, done{false};
    std::atomic<int> acknowledged{0};
    Clock::time_point killedAt{};
    std::vector<std::thread> clients;
    // Whatever fails below, the clients stop and are joined.
    struct Join {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~Join() {
            done = true;
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
    } join{done, clients};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Tally& tally = tallies[c];
            for (int n = 0; n < 5000 && !done; ++n) {
                const std::string school = "kill-" + std::to_string(c) + "-" + std::to_string(n);
                tally.sent.insert(school);
                bool stored = false;
                for (int attempt = 0; attempt < 100 && !stored; ++attempt) {
                    const bool afterKill = killed, afterGone = gone;
                    const long status = postFrom(ca, sources[c % 2], front, reportBody(school));
                    if (status == 200) {
                        stored = true;
                        tally.acknowledged.insert(school);
                        ++acknowledged;
                        if (afterKill && ++tally.acknowledgedAfterKill == 1)
                            tally.backAfterKill = Clock::now();
                        continue;
                    }
                    if (status != 0) ++tally.unexpected[status];
                    tally.failedOnce.insert(school);
                    if (!killed) ++tally.failedBeforeKill;
                    if (afterGone) ++tally.failedAfterGone;
                    std::this_thread::sleep_for(50ms);
                }
                tally.gaveUp = tally.gaveUp || !stored;
            }
        });
    }
    // Killed under load: reports are coming in, and the one to be killed has logged posts.
    const auto loaded = [&] { return acknowledged >= 200 && postsLogged(collectors[0]) >= 20; };
    for (int i = 0; i < 400 && !loaded(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(loaded()) << "too few posts before the kill: " << acknowledged << ", "
                          << postsLogged(collectors[0]) << " logged by the collector to kill"
                          << readFile(collectors[0].stderrPath);
    killedAt = Clock::now();
    killed = true;  // before the signal: every post it cuts off is counted after the kill
    const ExitStatus status = stopCollector(collectors[0], SIGKILL, 5s);
    ASSERT_TRUE(status.ended && status.signal == SIGKILL);
    gone = true;
    // Posts go on while the balancer still counts the dead collector as up.
    std::this_thread::sleep_for(2s);
    done = true;
    for (std::thread& t : clients) t.join();

    std::map<std::string, std::string> sourceOf;  // school -> its client's address
    int acknowledgedAfterKill = 0;
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        const Tally& tally = tallies[c];
        EXPECT_TRUE(tally.unexpected.empty()) << tally.unexpected.begin()->first;
        EXPECT_EQ(tally.failedBeforeKill, 0);
        // Refused by the dead collector, a connection is tried on the other at once.
        EXPECT_EQ(tally.failedAfterGone, 0) << haproxy->err();
        EXPECT_FALSE(tally.gaveUp);
        EXPECT_EQ(tally.acknowledged, tally.sent);
        ASSERT_GT(tally.acknowledgedAfterKill, 0) << "no post succeeded after the kill";
        EXPECT_LT(tally.backAfterKill - killedAt, 15s);
        acknowledgedAfterKill += tally.acknowledgedAfterKill;
        for (const std::string& school : tally.sent) sourceOf[school] = sources[c % 2];
    }

    // The survivor took the posts after the kill: its access log has them (and those before),
    // each under its client's address. The log is written in batches: waited for.
    for (int i = 0; i < 100 && postsLogged(collectors[1]) < acknowledgedAfterKill; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(postsLogged(collectors[1]), acknowledgedAfterKill);
    EXPECT_FALSE(contains(loggedRequests(collectors[1]), "POST /api/client_submit 200 127.0.0.1"));

    std::map<std::string, int> rows;
    for (const auto& [peer, school] : storedPeersAndSchools(pgUri)) {
        ++rows[school];
        ASSERT_EQ(sourceOf.count(school), 1u) << school << " is stored and was never sent";
        EXPECT_EQ(peer, sourceOf[school]) << school;
    }
    for (int c = 0; c < kClients; ++c) {
        for (const std::string& school : tallies[c].acknowledged) {
            const int count = rows.count(school) ? rows[school] : 0;
            EXPECT_GE(count, 1) << school << " got a 200 and is not stored";
            // Twice only when a post of it was cut off after its COMMIT and it was sent again.
            EXPECT_LE(count, 2) << school;
            if (count > 1) {
                EXPECT_EQ(tallies[c].failedOnce.count(school), 1u) << school;
            }
        }
    }
}

// A staff request to host:port (through the balancer, or straight to a collector from a
// source it does not take a header from) on a connection of its own: its status and headers.
struct StaffAnswer {
    long status = 0;
    std::string headers, body;
};
StaffAnswer staffRequest(int port, const std::string& source, const std::string& path,
                         const std::vector<std::string>& headers, const std::string* form) {
    CURL* curl = curl_easy_init();
    StaffAnswer out;
    if (curl == nullptr) return out;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    const std::string from = "host!" + source;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);  // a login's hash on a busy machine
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Client::collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Client::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    if (form != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return out;
}

// One command to the balancer's stats socket, as `echo COMMAND | socat stdio SOCKET` sends it:
// what it answered ("" when it could not be reached).
std::string askBalancer(const std::string& socketPath, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socketPath.c_str());
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::string answer;
    const std::string line = command + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A field of a server's line of `show stat`, from 1 as cut counts them: 18 its status (UP,
// DOWN, MAINT...), 5 its connections now, which DEPLOYMENT.md reads with cut -d, -f1,2,5,18.
std::string serverField(const std::string& socketPath, const std::string& backend,
                        const std::string& server, std::size_t field) {
    std::istringstream in(askBalancer(socketPath, "show stat"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string text; std::getline(split, text, ',');) fields.push_back(text);
        if (fields.size() >= field && fields[0] == backend && fields[1] == server)
            return fields[field - 1];
    }
    return "";
}

// DEPLOYMENT.md's rolling upgrade on two collectors behind the shipped backend: each in turn
// taken out of the rotation through the stats socket, stopped, started again (the new
// package) and put back, and the next one only once the balancer says the first is UP.
// Agents posting all along, each post on a connection of its own, never see a failure. The
// session key both share is made as the document makes it.
class RollingUpgradeTest : public BalancerTest {
  protected:
    std::string pgUri;
    std::vector<std::string> args[2];

    void SetUp() override {
        BalancerTest::SetUp();
        if (IsSkipped()) return;
        if (!sharedPg().available()) GTEST_SKIP() << sharedPg().skipReason();
        pgUri = freshPgDatabase();
        ASSERT_FALSE(pgUri.empty());
        const std::string key = dir.file("admin-session.key");
        ASSERT_EQ(runCommand({"sh", "-c", "umask 027 && head -c 32 /dev/urandom > " + key}, 10s)
                      .exitCode,
                  0);
        // Ports of their own, which a collector started again takes anew.
        for (int i = 0; i < 2; ++i) {
            args[i] = collectorArgs(pgUri);
            args[i][1] = "127.0.0.1:" + std::to_string(freePort());
            args[i].insert(args[i].end(), {"--submit-burst", "1000000000", "--session-key-file",
                                           key, "--proxy-protocol-from", "127.0.0.1/32"});
            ASSERT_TRUE(startCollector(collectors[i], args[i], dir.path));
            ports[i] = waitUntilListening(collectors[i], 60s);
            ASSERT_GT(ports[i], 0) << readFile(collectors[i].stderrPath);
        }
        statsSocket = dir.file("admin.sock");
        const BackendSettings shipped = shippedBackend("inter 300ms fall 3 rise 2");
        ASSERT_NO_FATAL_FAILURE(startBalancer(shipped.lines, shipped.serverSettings));
    }
    void TearDown() override {
        BalancerTest::TearDown();
        for (CollectorProcess& c : collectors) {
            if (c.pid > 0 && !stopCollector(c, SIGTERM, 10s).ended) stopCollector(c, SIGKILL, 5s);
        }
    }
    void upgrade(int i) {
        const std::string server = "collectors/c" + std::to_string(i);
        const std::string name = "c" + std::to_string(i);
        askBalancer(statsSocket, "disable server " + server);
        EXPECT_EQ(serverField(statsSocket, "collectors", name, 18), "MAINT");
        // Drained: a connection the balancer handed it just before may still wait to be
        // accepted, and would be cut by the stop. (A connection the client has closed may stay
        // open to the collector up to its idle limit, 30 s.)
        std::string open;
        for (int wait = 0; wait < 600; ++wait) {
            open = serverField(statsSocket, "collectors", name, 5);
            if (open == "0") break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(open, "0");
        ASSERT_TRUE(stopCollector(collectors[i], SIGTERM, 30s).ended);
        collectors[i].status = ExitStatus{};  // the same slot for the new run
        ASSERT_TRUE(startCollector(collectors[i], args[i], dir.path));
        ASSERT_GT(waitUntilListening(collectors[i], 60s), 0) << readFile(collectors[i].stderrPath);
        askBalancer(statsSocket, "enable server " + server);
        std::string status;
        for (int wait = 0; wait < 300; ++wait) {
            status = serverField(statsSocket, "collectors", name, 18);
            if (status == "UP") break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(status, "UP");
    }
};

TEST_F(RollingUpgradeTest, EachCollectorInTurnWithTheNextOnlyOnceTheBalancerSeesItUp) {
    std::atomic<bool> posting{true};
    std::mutex mutex;
    std::map<long, int> failed;
    std::set<std::string> acknowledged;
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; ++t) {
        clients.emplace_back([&, t] {
            for (int n = 0; posting && n < 100000; ++n) {
                const std::string school = "upgrade-" + std::to_string(t) + "-" + std::to_string(n);
                const long status = postFrom(caFile(), "127.0.0.2", front, reportBody(school));
                std::lock_guard<std::mutex> lock(mutex);
                if (status == 200) acknowledged.insert(school);
                else ++failed[status];
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(upgrade(0));
    ASSERT_NO_FATAL_FAILURE(upgrade(1));
    std::this_thread::sleep_for(500ms);
    posting = false;
    for (std::thread& c : clients) c.join();

    EXPECT_TRUE(failed.empty()) << failed.size() << " kinds of failure, the first "
                                << failed.begin()->first << " x " << failed.begin()->second;
    EXPECT_GT(acknowledged.size(), 20u);
    std::set<std::string> stored;
    for (const auto& [peer, school] : storedPeersAndSchools(pgUri)) stored.insert(school);
    for (const std::string& school : acknowledged) EXPECT_EQ(stored.count(school), 1u) << school;
    // Both collectors took posts after their restart.
    for (int i = 0; i < 2; ++i) EXPECT_GT(postsLogged(collectors[i]), 0) << i;
}

TEST_F(HaproxyPostgresTest, EachClientSeesItsOwnAddress) {
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"}) {
        const StaffAnswer ip = staffRequest(front, source, "/api/ip", {}, nullptr);
        EXPECT_EQ(ip.status, 200);
        EXPECT_EQ(ip.body, ipJson(source));
    }
}

class HaproxyPostgresStaffTest : public HaproxyPostgresTest {
  protected:
    HaproxyPostgresStaffTest() { staffPages = true; }
};

// A staff member logs in through the balancer; the next requests go to either collector, and
// once the one that took the login is killed, the other serves the same session.
TEST_F(HaproxyPostgresStaffTest, AStaffSessionCarriesOverToTheOtherCollector) {
    char* escaped = curl_easy_escape(nullptr, kStaffPassword, 0);
    const std::string form = "password=" + std::string(escaped);
    curl_free(escaped);
    const std::string origin = "Origin: https://127.0.0.1:" + std::to_string(front);
    const StaffAnswer login = staffRequest(front, "127.0.0.2", "/admin/login", {origin}, &form);
    ASSERT_EQ(login.status, 303) << login.headers;
    const std::size_t at = login.headers.find("__Host-netcheck_admin=");
    ASSERT_NE(at, std::string::npos) << login.headers;
    const std::string cookie =
        "Cookie: " + login.headers.substr(at, login.headers.find(';', at) - at);
    // Straight to each collector (from a source that sends no header): the same session.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(staffRequest(ports[i], "127.0.0.2", "/admin/", {cookie}, nullptr).status, 200)
            << "collector " << i;
    // The collector that took the login dies; through the balancer, the session goes on.
    // (The access log is written in batches: a line may take a moment to appear.)
    const auto logged = [&](int i, const std::string& line) {
        for (int n = 0; n < 100 && !contains(loggedRequests(collectors[i]), line); ++n)
            std::this_thread::sleep_for(50ms);
        return contains(loggedRequests(collectors[i]), line);
    };
    const std::string loggedIn = "POST /admin/login 303 127.0.0.2";
    int took = -1;
    for (int n = 0; n < 100 && took < 0; ++n) {
        for (int i = 0; i < 2; ++i)
            if (contains(loggedRequests(collectors[i]), loggedIn)) took = i;
        if (took < 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(took, 0) << "neither collector logged the login";
    ASSERT_TRUE(stopCollector(collectors[took], SIGKILL, 5s).ended);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(staffRequest(front, "127.0.0.3", "/admin/", {cookie}, nullptr).status, 200)
            << "request " << n;
    }
    EXPECT_TRUE(logged(1 - took, "GET /admin/ 200 127.0.0.3"));
    // A logout there ends it for the balancer's every path.
    const std::string none;
    EXPECT_EQ(staffRequest(front, "127.0.0.3", "/admin/logout", {origin, cookie}, &none).status,
              303);
    EXPECT_EQ(staffRequest(front, "127.0.0.3", "/admin/", {cookie}, nullptr).status, 303);
}

// A named account behind the balancer: signed in through it, its session holds at both
// collectors, the audit log names the client's own address (from the PROXY header), and a
// disable made with the user command stops the session at both at once.
TEST_F(HaproxyPostgresStaffTest, ANamedAccountsSessionAndItsDisableHoldAtBothCollectors) {
    const auto user = [&](const std::vector<std::string>& args, const std::string& input) {
        netcheck::test::ChildOptions options;
        options.stdinText = input;
        std::vector<std::string> argv = {COLLECTOR_BINARY, "user", "--db", pgUri,
                                         "--password-hash-memory", "1024"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess run(argv, options);
        EXPECT_TRUE(run.wait(30s));
        EXPECT_EQ(run.exitCode(), 0) << run.err();
    };
    user({"add", "alice", "--role", "staff"}, "alice's long password\n");
    const std::string form = "account=alice&password=alice%27s%20long%20password";
    const std::string origin = "Origin: https://127.0.0.1:" + std::to_string(front);
    const StaffAnswer login = staffRequest(front, "127.0.0.2", "/admin/login", {origin}, &form);
    ASSERT_EQ(login.status, 303) << login.headers;
    const std::size_t at = login.headers.find("__Host-netcheck_admin=");
    ASSERT_NE(at, std::string::npos) << login.headers;
    const std::string cookie =
        "Cookie: " + login.headers.substr(at, login.headers.find(';', at) - at);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(staffRequest(ports[i], "127.0.0.2", "/admin/", {cookie}, nullptr).status, 200)
            << "collector " << i;
    std::string error;
    const auto db = collector::openSqlConnection(pgUri, collector::SqlAccess::ReadOnly, error);
    ASSERT_NE(db, nullptr) << error;
    std::string logins;
    for (int n = 0; n < 100 && logins.empty(); ++n, std::this_thread::sleep_for(50ms))
        logins = rowsOf(*db, "SELECT account, client FROM audit_log WHERE action = 'login'");
    EXPECT_EQ(logins, "alice|127.0.0.2\n");

    user({"disable", "alice"}, "");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(staffRequest(ports[i], "127.0.0.2", "/admin/", {cookie}, nullptr).status, 303)
            << "collector " << i;
    EXPECT_EQ(staffRequest(front, "127.0.0.3", "/admin/", {cookie}, nullptr).status, 303);
}

}  // namespace
}  // namespace collector_test
