// The plain-HTTP metrics listener is held to the same connection caps and deadlines as the
// HTTPS listener, and serves only the clients its allow list names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <sys/socket.h>

#include <csignal>
#include <map>
#include <thread>

#include "collector_fixture.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

using Clock = std::chrono::steady_clock;

// A status from the client at source (a loopback address) on a fresh connection.
Reply getFrom(const std::string& url, const char* source) {
    Client client("");
    curl_easy_setopt(client.curl, CURLOPT_INTERFACE, source);
    return client.request(url);
}

class MetricsListenerTest : public CollectorTest {
  protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(MetricsListenerTest, ConnectionsAreCappedAndIdleOnesClosedWhileHttpsAnswers) {
    constexpr std::size_t kCap = 4;
    constexpr std::size_t kRefusing = 64;  // told 503 at once; beyond them closed at accept
    constexpr std::size_t kOpen = kCap + kRefusing + 12;
    start("127.0.0.1:0",
          {"--metrics-listen", "0", "--max-connections-per-peer", std::to_string(kCap)});
    const int metrics = metricsPort();
    ASSERT_NE(metrics, 0);
    const auto opened = Clock::now();
    std::vector<int> fds;
    for (std::size_t i = 0; i < kOpen; ++i) {
        fds.push_back(connectLoopback(metrics));
        ASSERT_GE(fds.back(), 0);
    }
    std::this_thread::sleep_for(1s);  // all accepted, in the order they connected
    // The first kCap stay silent; every other one asks for /healthz.
    std::map<int, int> statuses;  // status (0: closed without a reply) -> connections
    for (std::size_t i = kCap; i < kOpen; ++i) {
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
    }
    for (std::size_t i = kCap; i < kOpen; ++i) {
        std::string buffer;
        ++statuses[readReply(fds[i], buffer, 5000ms).status];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{0, 12}, {503, static_cast<int>(kRefusing)}}));

    // The agents' listener still answers (from another address: the caps are per address).
    const Reply agent = getFrom(base() + "/api/ip", "127.0.0.2");
    EXPECT_EQ(agent.status, 200) << curl_easy_strerror(agent.code);
    EXPECT_EQ(agent.body, R"({"ip":"127.0.0.2"})");

    // The silent ones are closed at the header deadline, 10 s after the accept.
    for (std::size_t i = 0; i < kCap; ++i) {
        EXPECT_TRUE(waitForClose(fds[i], 20s));
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
        EXPECT_GE(after.count(), 9000);
        EXPECT_LE(after.count(), 15000);
    }
    for (const int fd : fds) close(fd);
    // With the slots free again a scrape is served.
    long status = 0;
    for (int i = 0; i < 40 && status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        status =
            getFrom("http://127.0.0.1:" + std::to_string(metrics) + "/healthz", "127.0.0.1").status;
    }
    EXPECT_EQ(status, 200);
}

// A TCP connection from source (a loopback address) to 127.0.0.1:port; -1 on failure.
int connectFrom(const std::string& source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The agents' connections fill the total cap, each with a request under way, so that none
// can make room: a new agent is told 503, while the metrics listener answers from a reserve
// of its own. The reserve is bounded too.
TEST_F(MetricsListenerTest, AScrapeGetsInWhileTheAgentsFillTheTotalCap) {
    constexpr int kCap = 4;  // in all, and so per address
    constexpr int kReserve = 16;
    start("127.0.0.1:0", {"--metrics-listen", "0", "--max-connections", std::to_string(kCap),
                          "--header-timeout", "300"});
    const int metrics = metricsPort();
    ASSERT_NE(metrics, 0);
    const std::string scrape = "http://127.0.0.1:" + std::to_string(metrics);
    std::vector<std::unique_ptr<TlsClient>> busy;
    for (int i = 0; i < kCap; ++i) {
        busy.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(busy.back()->connect(port, caFile()));
        ASSERT_TRUE(busy.back()->send("GET /api/ip HTTP/1.1\r\n"));
    }
    EXPECT_EQ(getFrom(base() + "/api/ip", "127.0.0.2").status, 503);

    // Silent connections to the metrics listener, from addresses of their own (each within
    // the per-address cap), fill the reserve; they are accepted in the order they came.
    std::vector<int> silent;
    for (int i = 0; i < kReserve; ++i) {
        silent.push_back(connectFrom("127.0.1." + std::to_string(1 + i / kCap), metrics));
        ASSERT_GE(silent.back(), 0);
    }
    Client monitor("");
    curl_easy_setopt(monitor.curl, CURLOPT_INTERFACE, "127.0.0.3");
    EXPECT_EQ(monitor.request(scrape + "/healthz").status, 503);

    for (const int fd : silent) close(fd);
    long status = 0;  // the reserve is free again once the server has seen them close
    for (int i = 0; i < 40 && status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        status = monitor.request(scrape + "/healthz").status;
    }
    EXPECT_EQ(status, 200);
    const Reply metricsReply = monitor.request(scrape + "/metrics");
    EXPECT_EQ(metricsReply.status, 200) << curl_easy_strerror(metricsReply.code);
    EXPECT_EQ(getFrom(base() + "/api/ip", "127.0.0.2").status, 503);
}

TEST_F(MetricsListenerTest, ClosesPeersOutsideItsAllowListAtAccept) {
    start("127.0.0.1:0", {"--metrics-listen", "0", "--metrics-allow", "192.0.2.0/24, 127.0.0.2"});
    const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    const Reply allowed = getFrom(url, "127.0.0.2");
    EXPECT_EQ(allowed.status, 200) << curl_easy_strerror(allowed.code);
    const Reply outside = getFrom(url, "127.0.0.1");
    EXPECT_EQ(outside.status, 0);
    // Closed before a byte was read: an end of stream, or a reset if the request had arrived.
    EXPECT_TRUE(outside.code == CURLE_GOT_NOTHING || outside.code == CURLE_RECV_ERROR)
        << curl_easy_strerror(outside.code);
    // The allow list is the metrics listener's alone.
    Client agent(base());
    EXPECT_EQ(agent.request("/api/ip").status, 200);
}

}  // namespace
}  // namespace collector_test
