// The TLS connection as a hand-driven OpenSSL client sees it: how a connection that the server
// ends is closed, and replies that cannot all be sent at once.
#include <sys/socket.h>

#include <csignal>
#include <thread>

#include "collector_fixture.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

// After a reply that ends the connection, what the next read brings: SSL_ERROR_ZERO_RETURN
// when the server sent close_notify, something else when it just closed the socket.
int endOfConnection(TlsClient& c, std::chrono::milliseconds limit) {
    timeval timeout{static_cast<time_t>(limit.count() / 1000),
                    static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte[256];
    for (;;) {
        const int n = SSL_read(c.ssl, byte, sizeof byte);
        if (n <= 0) return SSL_get_error(c.ssl, n);
    }
}

struct Ending {
    const char* name;
    std::string request;
    int status;
};

TEST_F(CollectorTest, AReplyThatEndsTheConnectionIsFollowedByCloseNotify) {
    std::signal(SIGPIPE, SIG_IGN);
    start();
    const std::vector<Ending> endings = {
        {"Connection: close", "GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"HTTP/1.0", "GET /api/ip HTTP/1.0\r\nHost: x\r\n\r\n", 200},
        {"refusal", "GET /api/ip HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
    };
    for (const bool tls12 : {true, false}) {
        for (const Ending& e : endings) {
            SCOPED_TRACE(std::string(e.name) + (tls12 ? ", TLS 1.2" : ", TLS 1.3"));
            TlsClient c;
            ASSERT_TRUE(c.connect(port, caFile(), tls12));
            ASSERT_TRUE(c.send(e.request));
            std::string buffer;
            EXPECT_EQ(readReply(c, buffer, 10s).status, e.status);
            EXPECT_EQ(buffer, "");
            EXPECT_EQ(endOfConnection(c, 10s), SSL_ERROR_ZERO_RETURN);
        }
    }
}

// A client that sends many requests at once and reads the replies only later (with a small
// receive window) makes the server's writes wait for room on the socket and go on where they
// stopped: every reply must arrive whole and in order.
TEST_F(CollectorTest, PipelinedRepliesToASlowReaderArriveWholeAndInOrder) {
    std::signal(SIGPIPE, SIG_IGN);
    start();
    TlsClient c;
    ASSERT_TRUE(c.connect(port, caFile()));
    const int small = 4096;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Alternating routes, so that a reply out of place or cut short shows.
    constexpr int kRequests = 600;
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
        requests += i % 2 == 0 ? "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"
                               : "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(c.send(requests));
    std::this_thread::sleep_for(1s);  // the server fills the socket meanwhile
    std::string buffer;
    for (int i = 0; i < kRequests; ++i) {
        const RawReply reply = readReply(c, buffer, 10s);
        ASSERT_EQ(reply.status, i % 2 == 0 ? 200 : 404) << "reply " << i;
        if (i % 2 == 0) {
            EXPECT_NE(reply.body.find("127.0.0.1"), std::string::npos);
        }
    }
    EXPECT_EQ(buffer, "");
}

}  // namespace
}  // namespace collector_test
