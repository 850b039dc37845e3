// The headers every reply carries, read off the wire for routes, refusals and parser failures
// on both listeners: nosniff and no-store everywhere, HSTS over HTTPS, the page policy on
// HTML, no Referer from the staff pages.
#include <csignal>

#include "collector_fixture.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

// Sends raw requests to a running collector, over TLS or over plain TCP to its metrics listener,
// and checks the status and headers of what comes back. Each table row pairs a request with the
// status it must get; exchange sends it on a connection of its own, and expectStandardHeaders
// judges the reply by transport, content type and path. One test walks both tables against a
// single collector started with a staff password, the other has a connection refused at the
// per-peer cap.
const char* const kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// The request goes out byte for byte, so a row can hold framing that an HTTP library would refuse
// to send. The status is asserted before the headers, so a row counts only when it reached the
// answer it was written for.
struct HeaderCase {
    const char* name;
    std::string request;
    int status;
};

// The reply to request, sent on a fresh TLS connection (or plain TCP to the metrics listener).
RawReply exchange(int port, const std::string& request, bool tls) {
    std::string buffer;
    if (tls) {
        TlsClient client;
        if (!client.connect(port, caFile()) || !client.send(request)) return {};
        return readReply(client, buffer, 5000ms);
    }
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    RawReply reply;
    // A short send counts as a failure and leaves the reply empty; fd is closed either way.
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()))
        reply = readReply(fd, buffer, 5000ms);
    close(fd);
    return reply;
}

void expectStandardHeaders(const RawReply& reply, bool tls, const std::string& path) {
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Strict-Transport-Security"), tls ? "max-age=31536000" : "");
    // A prefix match, so a charset after the type still counts as HTML.
    const bool html = reply.header("Content-Type").rfind("text/html", 0) == 0;
    if (html) {
        EXPECT_EQ(reply.header("Content-Security-Policy"), kPolicy);
    }
    if (path.rfind("/admin/", 0) == 0) {
        EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
    }
}

// Takes what stands between the first two spaces, so the request line must have both. In "GET
// /api/ip HTTP/1.1" they are at 3 and 11, which gives the 7 characters from 4.
std::string pathOf(const std::string& request) {
    const std::size_t space = request.find(' ');
    return request.substr(space + 1, request.find(' ', space + 1) - space - 1);
}

class ResponseHeadersTest : public CollectorTest {
  protected:
    // Writing to a connection the collector has already closed would raise SIGPIPE and end the
    // test program; ignored, it is only a failed send.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ResponseHeadersTest, EveryReplyCarriesTheSecurityHeaders) {
    const std::string passwords = dir.path + "/admin-password";
    // Appended one by one: a chain of + trips GCC 12's -Warray-bounds false positive.
    std::string command = "umask 077; printf 'headers-test-password\\n' | ";
    command.append(COLLECTOR_BINARY).append(" --hash-password > ").append(passwords);
    ASSERT_EQ(std::system(command.c_str()), 0);
    start("127.0.0.1:0", {"--admin-password-file", passwords, "--metrics-listen", "0"});
    // Each line is 110 bytes, so the loop stops after 159 lines with 17490 bytes, just past 17 *
    // 1024 = 17408.
    std::string fill;
    while (fill.size() < 17 * 1024) fill += "X-Fill: " + std::string(100, 'a') + "\r\n";
    // The wrong-password row needs an Origin that agrees with its Host. Both form rows expect 403,
    // so the status alone would not show which refusal answered.
    const std::string origin = "Origin: https://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string form =
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 11\r\n\r\npassword=no";
    // Two rows are used again by position below: the login page is number 10 counted from zero,
    // and the wrong password must stay last.
    const std::vector<HeaderCase> https = {
        {"address", "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"health", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"report refused",
         "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"unknown path", "GET /no/such HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"wrong method", "PUT /api/ip HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"encoded body",
         "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
         "Content-Length: 2\r\n\r\n{}",
         415},
        {"header section too long", "GET /api/ip HTTP/1.1\r\nHost: x\r\n" + fill + "\r\n", 431},
        {"unparsable header line", "GET /api/ip HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400},
        {"framing refused", "GET /api/ip HTTP/1.1\r\n\r\n", 400},
        {"malformed chunk",
         "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "zz\r\n",
         400},
        {"login page", "GET /admin/login HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"stylesheet", "GET /admin/style.css HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"page without a session", "GET /admin/ HTTP/1.1\r\nHost: x\r\n\r\n", 303},
        {"unknown staff page", "GET /admin/nope HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"cross-site form",
         "POST /admin/login HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n" + form, 403},
        {"wrong password (an HTML error page)",
         "POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + origin +
             form,
         403},
    };
    for (const HeaderCase& c : https) {
        SCOPED_TRACE(c.name);
        const RawReply reply = exchange(port, c.request, true);
        ASSERT_EQ(reply.status, c.status) << reply.head;
        expectStandardHeaders(reply, true, pathOf(c.request));
    }
    // The policy is checked only on replies that call themselves HTML, so these two repeats prove
    // that the page and the error page really do; otherwise that check could be skipped unnoticed.
    const RawReply page = exchange(port, https[10].request, true);
    EXPECT_EQ(page.header("Content-Type").rfind("text/html", 0), 0u) << page.head;
    const RawReply htmlError = exchange(port, https.back().request, true);
    EXPECT_EQ(htmlError.header("Content-Type").rfind("text/html", 0), 0u) << htmlError.head;

    const std::vector<HeaderCase> metrics = {
        {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"metrics unknown path", "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"metrics parser failure", "GET /metrics HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400},
    };
    for (const HeaderCase& c : metrics) {
        SCOPED_TRACE(c.name);
        const RawReply reply = exchange(metricsPort(), c.request, false);
        ASSERT_EQ(reply.status, c.status) << reply.head;
        expectStandardHeaders(reply, false, pathOf(c.request));
    }
}

TEST_F(ResponseHeadersTest, TheConnectionCapRefusalCarriesThemToo) {
    start("127.0.0.1:0", {"--max-connections-per-peer", "1"});
    // Holds the one connection allowed to this peer. It must stay open until exchange returns, or
    // the second connection would fit under the cap.
    TlsClient held;
    ASSERT_TRUE(held.connect(port, caFile()));
    const RawReply reply = exchange(port, "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n", true);
    ASSERT_EQ(reply.status, 503) << reply.head;
    EXPECT_NE(reply.header("Retry-After"), "");
    expectStandardHeaders(reply, true, "/api/ip");
}

}  // namespace
}  // namespace collector_test
