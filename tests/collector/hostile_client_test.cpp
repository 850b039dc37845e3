// Clients that misbehave on purpose: slow drips at every stage of a request, idle connections,
// floods of header lines and compressed bodies, too many connections from one address. The
// collector must keep answering everyone else and keep its memory small.
#include <poll.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include "collector_fixture.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

using Clock = std::chrono::steady_clock;

long millisSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The process's peak resident memory in KiB, or -1 where /proc does not tell it.
long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmHWM:" && status >> value) return value;
    }
    return -1;
}

// Sends one byte of text every interval until the server closes the connection, stop is set
// or limit passes; returns when the server closed it (ms after start), or -1.
long drip(int fd, TlsClient* tls, const std::string& text, std::chrono::milliseconds interval,
          Clock::time_point start, const std::atomic<bool>& stop, std::chrono::seconds limit) {
    for (std::size_t i = 0; !stop && Clock::now() - start < limit; ++i) {
        const std::string byte(1, text[i % text.size()]);
        const bool sent = tls != nullptr ? tls->send(byte) : ::send(fd, byte.data(), 1, 0) == 1;
        if (!sent) return millisSince(start);
        // The server says nothing to a client it is still waiting for; anything readable
        // here is its end of the connection.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(interval.count())) > 0) return millisSince(start);
    }
    return -1;
}

class HostileClientTest : public CollectorTest {
  protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(HostileClientTest, SlowAndIdleClientsDoNotDelayAFreshOne) {
    constexpr int kThreads = 2;
    start("127.0.0.1:0", {"--threads", std::to_string(kThreads)});
    constexpr int kEach = 2 * kThreads;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // When the server ended each header-dripping and hello-dripping connection.
    std::vector<std::unique_ptr<std::atomic<long>>> headerClosed;
    std::vector<std::unique_ptr<std::atomic<long>>> helloClosed;
    std::atomic<int> idleReady{0};
    for (int i = 0; i < kEach; ++i) {
        headerClosed.push_back(std::make_unique<std::atomic<long>>(-2));
        helloClosed.push_back(std::make_unique<std::atomic<long>>(-2));
        clients.emplace_back([&, closed = headerClosed.back().get()] {
            const auto begun = Clock::now();
            TlsClient c;
            if (!c.connect(port, caFile(), true) || !c.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n"))
                return;
            *closed = drip(c.fd, &c, "X-Drip: 1\r\n", 333ms, begun, stop, 20s);  // 3 B/s
        });
        clients.emplace_back([&, closed = helloClosed.back().get()] {
            const auto begun = Clock::now();
            const int fd = connectLoopback(port);
            if (fd < 0) return;
            *closed = drip(fd, nullptr, clientHello(), 333ms, begun, stop, 20s);
            close(fd);
        });
        clients.emplace_back([&] {
            TlsClient c;
            if (!c.connect(port, caFile())) return;
            c.send(
                "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: 1000\r\n\r\n");
            drip(c.fd, &c, reportBody("slow"), 3000ms, Clock::now(), stop, 20s);
        });
        clients.emplace_back([&] {
            TlsClient c;
            if (!c.connect(port, caFile()) || !c.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"))
                return;
            if (c.receive(1000ms).find("200 OK") != std::string::npos) ++idleReady;
            while (!stop) std::this_thread::sleep_for(50ms);  // kept alive, silent
        });
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(idleReady, kEach);
    for (int i = 0; i < 5; ++i) {
        Client fresh(base());
        const auto begun = Clock::now();
        const Reply reply = fresh.request("/api/ip");
        const long took = millisSince(begun);
        EXPECT_EQ(reply.status, 200) << curl_easy_strerror(reply.code);
        EXPECT_LT(took, 1000) << "fresh client waited " << took << " ms";
    }
    // The handshake and the header section have one deadline in all, however the bytes come.
    const auto waitStart = Clock::now();
    auto allEnded = [&] {
        for (std::size_t i = 0; i < headerClosed.size(); ++i) {
            if (*headerClosed[i] == -2 || *helloClosed[i] == -2) return false;
        }
        return true;
    };
    while (!allEnded() && Clock::now() - waitStart < 20s) std::this_thread::sleep_for(100ms);
    stop = true;
    for (std::thread& t : clients) t.join();
    for (std::size_t i = 0; i < headerClosed.size(); ++i) {
        for (const long closed : {headerClosed[i]->load(), helloClosed[i]->load()}) {
            EXPECT_GE(closed, 9000);
            EXPECT_LE(closed, 14000);
        }
    }
}

TEST_F(HostileClientTest, RefusesAnOverlongHeaderSectionWith431AndAFloodWithBoundedMemory) {
    start();
    const long before = peakKiB(process.pid);
    {
        TlsClient c;
        ASSERT_TRUE(c.connect(port, caFile()));
        std::string request = "GET /api/ip HTTP/1.1\r\nHost: x\r\n";
        while (request.size() < 17 * 1024) request += "X-Fill: " + std::string(100, 'a') + "\r\n";
        ASSERT_TRUE(c.send(request + "\r\n"));
        EXPECT_EQ(c.receive(5000ms).rfind("HTTP/1.1 431 ", 0), 0u);
    }
    if (before < 0) GTEST_SKIP() << "no /proc/PID/status here to measure memory";
    TlsClient c;
    ASSERT_TRUE(c.connect(port, caFile()));
    ASSERT_TRUE(c.send("POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"));
    const std::string line = "X-Fill: " + std::string(1014, 'a') + "\r\n";
    std::size_t sent = 0;
    while (sent < 200u * 1024 * 1024 && c.send(line)) sent += line.size();
    EXPECT_LT(sent, 64u * 1024 * 1024) << "the server read on past the limit";
    EXPECT_LT(peakKiB(process.pid) - before, 32 * 1024);
    Client fresh(base());
    EXPECT_EQ(fresh.request("/api/ip").status, 200);
}

// A gzip stream of inflated bytes of zeros, made in pieces.
std::string gzipOfZeros(std::size_t inflated) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    for (std::size_t fed = 0; fed < inflated; fed += zeros.size()) {
        const bool last = fed + zeros.size() >= inflated;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

TEST_F(HostileClientTest, RefusesEncodedBodiesUnreadWith415) {
    start();
    struct Case {
        const char* encoding;
        long status;
    };
    const std::vector<Case> cases = {
        {"gzip", 415},           {"GZIP", 415},     {"deflate", 415},    {"br", 415},
        {"gzip, identity", 415}, {"identity", 200}, {" Identity ", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        Client client(base());
        const Reply reply = client.post("/api/client_submit", reportBody(c.encoding),
                                        {std::string("Content-Encoding: ") + c.encoding});
        EXPECT_EQ(reply.status, c.status) << curl_easy_strerror(reply.code);
    }
    EXPECT_EQ(readReports(dbPath).size(), 2u);

    const long before = peakKiB(process.pid);
    if (before < 0) GTEST_SKIP() << "no /proc/PID/status here to measure memory";
    const std::string bomb = gzipOfZeros(900u << 20);  // under 1 MiB as sent
    ASSERT_LT(bomb.size(), 1u << 20);
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&] {
            Client client(base());
            if (client.post("/api/client_submit", bomb, {"Content-Encoding: gzip"}).status == 415)
                ++refused;
        });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(refused, 3);
    EXPECT_LT(peakKiB(process.pid) - before, 32 * 1024);
    EXPECT_EQ(readReports(dbPath).size(), 2u);
}

struct CapCase {
    const char* name;
    const char* option;  // the cap set to 3
};

void PrintTo(const CapCase& c, std::ostream* out) {
    *out << c.name;
}

class ConnectionCaps : public HostileClientTest, public ::testing::WithParamInterface<CapCase> {};

// Three connections are held open, each with a request begun (an idle one would make room);
// the fourth is told 503 with Retry-After (not dropped), and is let in again once one of the
// three has gone.
TEST_P(ConnectionCaps, RefuseConnectionsBeyondTheCapPolitely) {
    start("127.0.0.1:0", {GetParam().option, "3", "--header-timeout", "300"});
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(held.back()->connect(port, caFile()));
        ASSERT_TRUE(held.back()->send("GET /api/ip HTTP/1.1\r\n"));
    }
    Client over(base());
    const Reply refused = over.request("/api/ip");
    ASSERT_EQ(refused.code, CURLE_OK) << curl_easy_strerror(refused.code);
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(stderrText().find("refusing connections"), std::string::npos) << stderrText();
    EXPECT_NE(refused.body.find("too many connections"), std::string::npos);

    held.pop_back();  // one slot frees when the server sees that connection end
    long status = 0;
    for (int i = 0; i < 40 && status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        Client again(base());
        status = again.request("/api/ip").status;
    }
    EXPECT_EQ(status, 200);
}

INSTANTIATE_TEST_SUITE_P(Caps, ConnectionCaps,
                         ::testing::Values(CapCase{"PerAddress", "--max-connections-per-peer"},
                                           CapCase{"InAll", "--max-connections"}),
                         [](const auto& param) { return std::string(param.param.name); });

// The total cap is full: one connection with a request begun, three idle after a reply. Each
// new client (from other addresses, so that only the total cap counts) gets in by closing the
// connection idle longest; the one with a request under way is never taken, and the newest
// idle one is still served.
TEST_F(HostileClientTest, AtTheTotalCapTheConnectionIdleLongestMakesRoom) {
    start("127.0.0.1:0", {"--max-connections", "4", "--max-connections-per-peer", "4",
                          "--header-timeout", "300", "--idle-timeout", "300"});
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(held.back()->connect(port, caFile()));
        if (i == 0) {
            ASSERT_TRUE(held.back()->send("GET /api/ip HTTP/1.1\r\n"));
            continue;
        }
        std::string buffer;
        ASSERT_TRUE(held.back()->send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(readReply(*held.back(), buffer, 5000ms).status, 200);
        // Their idle times apart by far more than any delay in marking them idle.
        std::this_thread::sleep_for(300ms);
    }
    // Kept open, so that each next client must make room again.
    std::vector<std::unique_ptr<Client>> fresh;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        fresh.push_back(std::make_unique<Client>(base()));
        curl_easy_setopt(fresh.back()->curl, CURLOPT_INTERFACE, source);
        const Reply reply = fresh.back()->request("/api/ip");
        EXPECT_EQ(reply.status, 200) << source << ": " << curl_easy_strerror(reply.code);
    }
    EXPECT_TRUE(waitForClose(held[1]->fd, 5000ms));
    EXPECT_TRUE(waitForClose(held[2]->fd, 5000ms));
    std::string buffer;
    ASSERT_TRUE(held[3]->send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(readReply(*held[3], buffer, 5000ms).status, 200);
    buffer.clear();
    ASSERT_TRUE(held[0]->send("Host: x\r\n\r\n"));
    EXPECT_EQ(readReply(*held[0], buffer, 5000ms).status, 200);
}

}  // namespace
}  // namespace collector_test
