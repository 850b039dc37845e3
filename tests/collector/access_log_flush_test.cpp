// The access log as the running collector writes it: lines are gathered and written in
// batches, yet each arrives whole, soon, and all of them before a reload or the exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.h"

namespace collector_test {
namespace {

const std::regex kLineShape(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d 127\.0\.0\.1 (GET|POST) )"
    R"(/api/(ip|client_submit) 200 [1-9]\d* \d+\.\d{3} "-")");

// Waits (bounded) until stdout holds at least count lines; returns them.
std::vector<std::string> waitForLines(const CollectorProcess& process, std::size_t count,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> logged = lines(readFile(process.stdoutPath));
    while (logged.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        logged = lines(readFile(process.stdoutPath));
    }
    return logged;
}

TEST_F(CollectorTest, EveryRequestOfManyClientsIsLoggedWholeByTheStop) {
    start("127.0.0.1:0", {"--threads", "2", "--submit-burst", "100000"});
    constexpr int kClients = 6;
    constexpr int kEach = 40;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client client(base());
            for (int i = 0; i < kEach; ++i) {
                const Reply reply = (i + c) % 2 == 0
                                        ? client.request("/api/ip")
                                        : client.post("/api/client_submit", reportBody("x"));
                if (reply.status != 200) ++failed;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(failed, 0);
    // Stopped at once: the lines still gathered must be written on the way out.
    const ExitStatus status = stopCollector(process, SIGTERM, 30s);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    const std::string text = stdoutText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> logged = lines(text);
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(kClients * kEach));
    for (const std::string& line : logged) EXPECT_TRUE(std::regex_match(line, kLineShape)) << line;
}

TEST_F(CollectorTest, ALoggedLineReachesStdoutSoonWhileTheServerRuns) {
    start();
    Client client(base());
    ASSERT_EQ(client.request("/api/ip").status, 200);
    // Written within a fraction of a second; the bound here is generous.
    const std::vector<std::string> logged = waitForLines(process, 1, 3s);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(requestOf(logged[0]), "GET /api/ip 200 127.0.0.1");
    // The server is still running: nothing here came from the stop.
    EXPECT_FALSE(waitForExit(process, 10ms).ended);
}

TEST_F(CollectorTest, EveryLoggedLineIsWrittenBeforeAReload) {
    start();
    Client client(base());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.request("/api/ip").status, 200);
    // A request's line is logged once its reply is written, which its client can see a moment
    // before the server does. One more request on the same connection is read only after the
    // fifth reply's write has ended, so its reply means the five lines are logged.
    ASSERT_EQ(client.request("/healthz").status, 200);
    ASSERT_EQ(kill(process.pid, SIGHUP), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stderrText().find("reloaded certificate") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(stderrText().find("reloaded certificate"), std::string::npos) << stderrText();
    // Read as soon as the reload is said: the lines were written before it.
    std::size_t ipLines = 0;
    for (const std::string& line : lines(stdoutText()))
        if (line.find(" GET /api/ip 200 ") != std::string::npos) ++ipLines;
    EXPECT_EQ(ipLines, 5u);
}

}  // namespace
}  // namespace collector_test
