// The two service requests against peers that misbehave: each case runs the request in a
// process of its own (https_driver) against a scripted TLS server on loopback and checks what
// it printed, how long it took and how much memory it needed at its peak.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "env_guard.h"
#include "hostile_service.h"
#include "https_client.h"
#include "tcp_fixtures.h"
#include "test_ca.h"

#ifndef NETCHECK_HTTPS_DRIVER
#error "NETCHECK_HTTPS_DRIVER must name the https_driver executable"
#endif

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

const std::string kIP = R"({"ip":"203.0.113.7"})";
const std::string kFailurePrefix = "上报失败: 连接服务器错误 (Post \"";

std::string head(int status, const std::string& fields) {
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + fields + "\r\n";
}

std::string plainReply(int status, const std::string& body) {
    return head(status, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

void answerEveryRequest(HostileConnection& c, const std::string& reply) {
    while (!c.readRequest().empty())
        if (!c.write(reply)) return;
}

// Writes chunks until the client goes: a body that never ends.
void endlessChunks(HostileConnection& c, char fill) {
    const std::string piece(65536, fill);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    while (c.write(size + piece + "\r\n")) {
    }
}

// A chunked gzip body that inflates without end.
void gzipBomb(HostileConnection& c, int status) {
    c.readRequest();
    GzipBomb bomb;
    if (!c.write(head(status, "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"))) return;
    while (true) {
        std::string piece = bomb.next();
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!c.write(size + piece + "\r\n")) return;
    }
}

// A header section that never ends.
void endlessHeaders(HostileConnection& c) {
    c.readRequest();
    std::string lines;
    for (int k = 0; k < 1000; ++k) lines += "X-Filler: " + std::string(60, 'a') + "\r\n";
    if (!c.write("HTTP/1.1 200 OK\r\n")) return;
    while (c.write(lines)) {
    }
}

struct Outcome {
    std::string out;
    Seconds elapsed{};
    long peakKiB = 0;
};

class HostileServiceTest : public ::testing::Test {
  protected:
    HostileServiceTest()
        : ca_(makeCA("netcheck hostile CA")),
          cert_(issueServerCertificate(ca_, {"DNS:localhost", "IP:127.0.0.1"})),
          caFile_(toPEM(ca_.cert.get())) {
        std::signal(SIGPIPE, SIG_IGN);  // the scripts write on after the client has gone
    }

    Outcome run(const std::string& mode, int port) {
        test::ChildOptions options;
        options.environment = {"SSL_CERT_FILE=" + caFile_.path(), "HTTPS_PROXY=", "https_proxy=",
                               // keep freed memory from piling up in the sanitizer's quarantine
                               "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=4"};
        auto start = std::chrono::steady_clock::now();
        test::ChildProcess child(
            {NETCHECK_HTTPS_DRIVER, mode, "https://127.0.0.1:" + std::to_string(port)}, options);
        EXPECT_TRUE(child.started()) << child.startError();
        EXPECT_TRUE(child.wait(100s)) << "still running";
        Outcome o{child.out(), std::chrono::steady_clock::now() - start, 0};
        EXPECT_EQ(child.exitCode(), 0) << child.err();
        std::string err = child.err();
        std::size_t at = err.rfind("peak_kib=");
        EXPECT_NE(at, std::string::npos) << err;
        if (at != std::string::npos) o.peakKiB = std::stol(err.substr(at + 9));
        return o;
    }

    // The peak of a normal exchange, measured the same way.
    long normalPeakKiB(const std::string& mode) {
        HostileService normal(
            cert_, [](HostileConnection& c) { answerEveryRequest(c, plainReply(200, kIP)); });
        Outcome o = run(mode, normal.port());
        return o.peakKiB;
    }

    Certificate ca_;
    Certificate cert_;
    TempFile caFile_;
};

// "A few MiB" over a normal run. The sanitizers' redzones and quarantine add their own share
// to every copy of the 1 MiB body kept for printing.
// The white space before the value is cut to a quarter there too, so that the slower decoding
// stays well inside the lookup's 5 s limit.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer: shadow memory for every byte touched, and every access instrumented, so the
// decoding is slower still.
constexpr long kMarginKiB = 24 * 1024;
constexpr std::size_t kLeadingSpace = 4u << 20;
#elif defined(NETCHECK_SANITIZED)
constexpr long kMarginKiB = 16 * 1024;
constexpr std::size_t kLeadingSpace = 25u << 20;
#else
constexpr long kMarginKiB = 6 * 1024;
constexpr std::size_t kLeadingSpace = 100u << 20;
#endif

struct HostileCase {
    const char* name;
    const char* mode;  // "get" or "post"
    HostileScript script;
    std::string expected;  // the whole output, or after a leading "~" a regular expression for it
    Seconds atLeast;
    Seconds atMost;
    bool drip = false;  // the server's bytes reach the client one every 50 ms
};

const std::string kOneMiB = std::string(1 << 20, 'x');

std::vector<HostileCase> hostileCases() {
    std::string spaces(1 << 20, ' ');
    return {
        {"get_endless_chunked_after_the_value", "get",
         [](HostileConnection& c) {
             c.readRequest();
             std::string first = kIP;
             char size[16];
             std::snprintf(size, sizeof size, "%zx\r\n", first.size());
             if (c.write(head(200, "Transfer-Encoding: chunked\r\n") + size + first + "\r\n"))
                 endlessChunks(c, 'x');
         },
         "ip=203.0.113.7\n", 0s, 4s},
        {"get_100MB_of_white_space_first", "get",
         [spaces](HostileConnection& c) {
             c.readRequest();
             const std::size_t pad = kLeadingSpace;
             if (!c.write(
                     head(200, "Content-Length: " + std::to_string(pad + kIP.size()) + "\r\n")))
                 return;
             for (std::size_t sent = 0; sent < pad; sent += spaces.size())
                 if (!c.write(spaces)) return;
             c.write(kIP);
         },
         "ip=203.0.113.7\n", 0s, 5s},
        {"get_gzip_bomb", "get", [](HostileConnection& c) { gzipBomb(c, 200); }, "ip=\n", 4.5s, 7s},
        {"get_silent_after_handshake", "get", [](HostileConnection& c) { c.waitForClose(); },
         "ip=\n", 4.5s, 7s},
        {"get_handshake_dripped", "get", [](HostileConnection& c) { c.waitForClose(); }, "ip=\n",
         4.5s, 7s, true},
        {"get_endless_headers", "get", endlessHeaders, "ip=\n", 0s, 6s},
        {"post_500_with_endless_body", "post",
         [](HostileConnection& c) {
             c.readRequest();
             if (c.write(head(500, "Transfer-Encoding: chunked\r\n"))) endlessChunks(c, 'x');
         },
         "上报失败, 服务端返回异常状态码: 500, 信息: " + kOneMiB + "\n", 0s, 10s},
        {"post_500_gzip_bomb", "post", [](HostileConnection& c) { gzipBomb(c, 500); },
         "上报失败, 服务端返回异常状态码: 500, 信息: " + std::string(1 << 20, ' ') + "\n", 0s, 10s},
        {"post_endless_headers", "post", endlessHeaders,
         "~上报失败: 连接服务器错误 \\(Post \"https://127\\.0\\.0\\.1:[0-9]+/api/client_submit\": "
         "[^\n]+\\)\n",
         0s, 10s},
        {"post_handshake_dripped", "post", [](HostileConnection& c) { c.waitForClose(); },
         "~上报失败: 连接服务器错误 \\(Post \"https://127\\.0\\.0\\.1:[0-9]+/api/client_submit\": "
         "TLS handshake timeout\\)\n",
         9.5s, 14s, true},
        {"post_silent_after_handshake", "post",
         [](HostileConnection& c) {
             c.readRequest();
             c.waitForClose();
         },
         "~上报失败: 连接服务器错误 \\(Post \"https://127\\.0\\.0\\.1:[0-9]+/api/client_submit\": "
         "Operation too slow[^\n]*\\)\n",
         59s, 75s},
    };
}

class HostileReplies : public HostileServiceTest,
                       public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileReplies, EndWithinTheirLimitsInBoundedMemory) {
    const HostileCase& c = GetParam();
    const long normalKiB = normalPeakKiB(c.mode);
    HostileService service(cert_, c.script);
    std::unique_ptr<DripRelay> drip;
    if (c.drip) drip = std::make_unique<DripRelay>(service.port(), 50ms);
    Outcome o = run(c.mode, drip ? drip->port() : service.port());

    std::fprintf(stderr, "[ figures  ] %s: %.2f s, peak %ld KiB (normal run %ld KiB)\n", c.name,
                 o.elapsed.count(), o.peakKiB, normalKiB);
    bool pattern = c.expected.starts_with('~');
    EXPECT_TRUE(pattern ? std::regex_match(o.out, std::regex(c.expected.substr(1)))
                        : o.out == c.expected)
        << o.out.substr(0, 300) << (o.out.size() > 300 ? "..." : "") << " (" << o.out.size()
        << " bytes)";
    EXPECT_GE(o.elapsed.count(), c.atLeast.count());
    EXPECT_LE(o.elapsed.count(), c.atMost.count());
    // "A few MiB" over a normal run; the 1 MiB body kept for printing counts twice at most.
    EXPECT_LE(o.peakKiB, normalKiB + kMarginKiB) << "normal run: " << normalKiB << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileReplies, ::testing::ValuesIn(hostileCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A redirect to plain http ends the chain: nothing reaches the cleartext address.
TEST_F(HostileServiceTest, RedirectToPlainHttpIsRefusedBeforeAnythingIsSent) {
    SilentServer cleartext;
    const std::string target =
        "http://reporter:secret@127.0.0.1:" + std::to_string(cleartext.port()) +
        "/api/client_submit";
    HostileService service(cert_, [&](HostileConnection& c) {
        answerEveryRequest(c, head(307, "Location: " + target + "\r\nContent-Length: 0\r\n"));
    });
    Outcome post = run("post", service.port());
    EXPECT_EQ(post.out,
              kFailurePrefix + "https://127.0.0.1:" + std::to_string(service.port()) +
                  "/api/client_submit\": redirect to non-HTTPS address \"http://127.0.0.1:" +
                  std::to_string(cleartext.port()) + "/api/client_submit\" refused)\n");
    Outcome get = run("get", service.port());
    EXPECT_EQ(get.out, "ip=\n");
    EXPECT_EQ(cleartext.accepted(), 0);
}

// Credentials in a redirect's address are dropped: the next request carries none.
TEST_F(HostileServiceTest, CredentialsInARedirectAreNeverSent) {
    // Set once the service runs, read by its connection threads: what orders the two (the
    // driver's connection) is outside this process, so they are atomic.
    std::atomic<int> port{0};
    std::atomic<HostileService*> self{nullptr};
    HostileService service(cert_, [&](HostileConnection& c) {
        for (std::string request; !(request = c.readRequest()).empty();) {
            bool first = request.find(" /api/client_submit ") != std::string::npos;
            std::string reply = first ? head(307, "Location: https://reporter:secret@127.0.0.1:" +
                                                      std::to_string(port.load()) +
                                                      "/next\r\nContent-Length: 0\r\n")
                                      : plainReply(200, "");
            self.load()->record(request);
            if (!c.write(reply)) return;
        }
    });
    self = &service;
    port = service.port();
    Outcome o = run("post", port.load());
    EXPECT_EQ(o.out, "上报成功！感谢您的配合。\n");
    std::vector<std::string> serviceRequests = service.requests();
    ASSERT_EQ(serviceRequests.size(), 2u);
    EXPECT_NE(serviceRequests[1].find("POST /next "), std::string::npos) << serviceRequests[1];
    EXPECT_EQ(serviceRequests[1].find("uthorization"), std::string::npos) << serviceRequests[1];
}

// A slow machine, made so on purpose: every decoded piece takes 3 ms to take in, so a single
// network read of the bomb inflates for seconds. The overall limit holds all the same.
TEST_F(HostileServiceTest, OverallLimitHoldsWhileABombInflates) {
    HostileService service(cert_, [](HostileConnection& c) { gzipBomb(c, 200); });
    EnvGuard env;
    clearProxyEnvironment(env);
    env.set("SSL_CERT_FILE", caFile_.path());
    HttpsRequest request;
    request.method = "GET";
    request.url = "https://127.0.0.1:" + std::to_string(service.port()) + "/api/ip";
    request.timeoutMs = 1000;
    std::size_t pieces = 0;
    request.onBody = [&pieces](std::string_view) {
        ++pieces;
        std::this_thread::sleep_for(3ms);
        return true;
    };
    auto start = std::chrono::steady_clock::now();
    HttpsReply reply = httpsRequest(request);
    Seconds elapsed = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "[ figures  ] %.2f s, %zu pieces\n", elapsed.count(), pieces);
    EXPECT_GT(pieces, 0u);
    EXPECT_GE(elapsed.count(), 0.9);
    EXPECT_LE(elapsed.count(), 2.0);
}

}  // namespace
}  // namespace netcheck::testing
