// Many connections each holding an unfinished report body: together they hold no more memory
// than the collector's body budget, and the bodies past it are told 503 with Retry-After. The
// real binary on 127.0.0.1, real TLS clients, the peak resident set read from /proc.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector_fixture.h"
#include "process_status.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif


class BodyMemoryTest : public CollectorTest {
  protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// 96 connections each send all but the last byte of a 1 MiB body. Without a budget the
// collector would hold 96 MiB of them until the body deadline; with 16 MiB it reads 15 and
// answers the rest 503 at once, before reading their bodies.
TEST_F(BodyMemoryTest, UnfinishedBodiesHoldNoMoreThanTheBudget) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory by design";
    constexpr int kConnections = 96;
    constexpr long kBudgetMiB = 16;
    constexpr std::size_t kBody = 1024 * 1024;
    start("127.0.0.1:0", {"--body-budget", std::to_string(kBudgetMiB) + "MiB", "--body-timeout",
                          "8", "--header-timeout", "60", "--submit-burst", "1000"});
    Client warm(base());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(warm.post("/api/client_submit", reportBody("a")).status, 200);
    const long before = peakKiB(process.pid);
    ASSERT_GT(before, 0);

    const std::string request =
        "POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n" + std::string(kBody - 1, ' ');
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(clients.back()->connect(port, caFile())) << "connection " << i;
        clients.back()->send(request);  // a refused one may be closed before all is sent
    }
    // A refused body has its reply at once; one let in waits, unanswered, for its last byte
    // until the body deadline closes it.
    std::map<int, int> statuses;
    for (auto& c : clients) {
        std::string buffer;
        const RawReply reply = readReply(*c, buffer, 30s);
        ++statuses[reply.status];
        if (reply.status == 503) {
            EXPECT_FALSE(reply.header("Retry-After").empty()) << reply.head;
        }
    }
    const long peak = peakKiB(process.pid);
    RecordProperty("peak_growth_kib", std::to_string(peak - before));
    EXPECT_EQ(statuses[503] + statuses[0], kConnections);
    EXPECT_GE(statuses[503], kConnections - kBudgetMiB);
    // The budget, and some 24 KiB a connection for its TLS state and read buffer.
    EXPECT_LE(peak - before, kBudgetMiB * 1024 + 24 * 1024)
        << "peak " << peak << " KiB, before " << before << " KiB";

    // The bodies cut at their deadline have given their share of the budget back.
    Client after(base());
    const Reply reply = after.post("/api/client_submit", reportBody("b"));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

}  // namespace
}  // namespace collector_test
