// The plain-HTTP metrics listener is held to the same connection caps and deadlines as the
// HTTPS listener, and serves only the clients its allow list names.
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
