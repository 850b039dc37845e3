// The collector's memory around a burst of TLS connections: what each open connection costs,
// and that the memory comes back once they have closed. The real binary on 127.0.0.1, real
// TLS clients, the resident set read from /proc.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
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


// An agent's report of about 1.5 KiB (a routing table of some twenty lines).
std::string realisticReport() {
    std::string routes;
    for (int i = 0; i < 20; ++i)
        routes += "10.1." + std::to_string(i) + ".0/24      link#4             UCS\\n";
    return reportBody("某某大学附属中学", routes);
}

std::string postRequest(const std::string& body) {
    return "POST /api/client_submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each client posts one report and gets its 200 on a connection that then stays open.
bool postOnEach(std::vector<std::unique_ptr<TlsClient>>& clients, const std::string& request) {
    for (auto& c : clients) {
        if (!c->send(request)) return false;
    }
    for (auto& c : clients) {
        std::string buffer;
        if (readReply(*c, buffer, 20s).status != 200) return false;
    }
    return true;
}

constexpr std::size_t kConnections = 1000;

TEST_F(CollectorTest, MemoryOfABurstOfConnectionsComesBackOnceTheyClose) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory by design";
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < kConnections + 100) GTEST_SKIP() << "descriptor limit too low";
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

    // A thousand handshakes one after another take longer than the header deadline on a busy
    // machine, and the first connections wait for the last before they send.
    start("127.0.0.1:0", {"--threads", "2", "--max-connections-per-peer", "4096", "--submit-burst",
                          "100000", "--header-timeout", "300", "--idle-timeout", "300"});
    const std::string request = postRequest(realisticReport());
    // Idle after a first round of work, so that what is made once (the parser, the database's
    // cache, the threads' arenas) counts in the idle figure.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<TlsClient>> warm;
        for (int i = 0; i < 20; ++i) {
            warm.push_back(std::make_unique<TlsClient>());
            ASSERT_TRUE(warm.back()->connect(port, caFile()));
        }
        ASSERT_TRUE(postOnEach(warm, request));
    }
    std::this_thread::sleep_for(2s);
    const long idle = residentKiB(process.pid);
    ASSERT_GT(idle, 0);

    long open = 0;
    {
        std::vector<std::unique_ptr<TlsClient>> clients;
        for (std::size_t i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<TlsClient>());
            ASSERT_TRUE(clients.back()->connect(port, caFile())) << "connection " << i;
        }
        ASSERT_TRUE(postOnEach(clients, request));
        open = residentKiB(process.pid);
    }  // every client closes here
    const long perConnection = (open - idle) * 1024 / static_cast<long>(kConnections);
    RecordProperty("idle_rss_kib", std::to_string(idle));
    RecordProperty("open_rss_kib", std::to_string(open));
    RecordProperty("bytes_per_open_connection", std::to_string(perConnection));
    // Some 25 KiB here: the SSL object, the session and the socket; an idle connection holds
    // no record buffer. The bound catches a connection that keeps more than that, such as
    // fixed TLS buffers or a request or reply buffer it never lets go.
    EXPECT_LT(perConnection, 40 * 1024) << "idle " << idle << " KiB, open " << open << " KiB";

    // Back within 20 MiB of idle within 10 s is the goal; the test waits a little longer.
    long after = residentKiB(process.pid);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (after > idle + 20 * 1024 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        after = residentKiB(process.pid);
    }
    RecordProperty("after_close_rss_kib", std::to_string(after));
    EXPECT_LE(after, idle + 20 * 1024) << "idle " << idle << " KiB, open " << open << " KiB";
}

}  // namespace
}  // namespace collector_test
