// The public-address lookup and the report submission through the real HTTPS client, against
// TLS servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "case_printer.h"
#include "h2_server.h"
#include "https_client.h"
#include "https_test_base.h"
#include "public_ip.h"
#include "report.h"
#include "tcp_fixtures.h"
#include "tls_service.h"

namespace netcheck::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kSubmit = "/api/client_submit";

CannedReply json(const std::string& body, int status = 200) {
    return {status, body, "application/json", {}, {}};
}
CannedReply redirect(int status, const std::string& location) {
    return {status, "", "text/plain", {{"Location", location}}, {}};
}
CannedReply gzipped(int status, const std::string& body, const std::string& encodingName) {
    return {
        status, gzip(body), "application/octet-stream", {{"Content-Encoding", encodingName}}, {}};
}

// ---- public address lookup ----

struct LookupCase {
    const char* name;
    std::vector<std::pair<std::string, CannedReply>> routes;
    std::string expected;
};

class PublicIPLookup : public HttpsTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PublicIPLookup, ReturnsWhatTheFinalReplySays) {
    TlsService service(serverCert_, routes(GetParam().routes));
    EXPECT_EQ(fetchPublicIP(service.baseURL("127.0.0.1") + "/"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PublicIPLookup,
    ::testing::Values(
        LookupCase{"ok", {{"/api/ip", json(R"({"ip":"203.0.113.7","port":1})")}}, "203.0.113.7"},
        LookupCase{"found_followed",
                   {{"/api/ip", redirect(302, "/elsewhere")},
                    {"/elsewhere", json(R"({"IP":"198.51.100.2"})")}},
                   "198.51.100.2"},
        LookupCase{"redirect_target_fails",
                   {{"/api/ip", redirect(302, "/elsewhere")},
                    {"/elsewhere", json(R"({"ip":"198.51.100.2"})", 404)}},
                   ""},
        LookupCase{"not_ok_status", {{"/api/ip", json(R"({"ip":"203.0.113.7"})", 201)}}, ""},
        LookupCase{
            "redirect_without_location",
            {{"/api/ip", CannedReply{302, R"({"ip":"203.0.113.7"})", "application/json", {}, {}}}},
            ""},
        LookupCase{"gzip_odd_case",
                   {{"/api/ip", gzipped(200, R"({"ip":"192.0.2.9"})", "GZip")}},
                   "192.0.2.9"}),
    [](const auto& p) { return std::string(p.param.name); });

// The five seconds cover the whole lookup: each reply here comes within them, the chain not.
TEST_F(HttpsTest, LookupGivesUpOnASlowReplyWithinItsLimit) {
    CannedReply slow = json(R"({"ip":"203.0.113.7"})");
    slow.delay = seconds(8);
    CannedReply slowRedirect = redirect(302, "/second");
    slowRedirect.delay = seconds(3);
    CannedReply slowSecond = json(R"({"ip":"203.0.113.7"})");
    slowSecond.delay = seconds(3);
    TlsService service(
        serverCert_,
        routes({{"/api/ip", slow}, {"/chain/api/ip", slowRedirect}, {"/second", slowSecond}}));
    for (const char* path : {"", "/chain"}) {
        SCOPED_TRACE(path);
        auto start = Clock::now();
        EXPECT_EQ(fetchPublicIP(service.baseURL("127.0.0.1") + path), "");
        EXPECT_LT(Clock::now() - start, seconds(30));
    }
    EXPECT_EQ(service.requests().size(), 3u);
}

// ---- report outcome ----

struct OutcomeCase {
    const char* name;
    CannedReply reply;
    std::string line;
};

class ReportOutcome : public HttpsTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ReportOutcome, PrintsTheLineForTheFinalStatus) {
    TlsService service(serverCert_, routes({{kSubmit, GetParam().reply}}));
    EXPECT_EQ(postReport(service.baseURL("127.0.0.1") + "//", sampleReport()), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReportOutcome,
    ::testing::Values(
        OutcomeCase{"ok", json(R"({"status":"stored"})"), kSuccessLine},
        OutcomeCase{"server_error_empty", CannedReply{500, "", "text/plain", {}, {}},
                    "上报失败, 服务端返回异常状态码: 500, 信息: \n"},
        OutcomeCase{"created_is_failure", CannedReply{201, "created 7", "text/plain", {}, {}},
                    "上报失败, 服务端返回异常状态码: 201, 信息: created 7\n"},
        OutcomeCase{"redirect_without_location", CannedReply{302, "moved?", "text/plain", {}, {}},
                    "上报失败, 服务端返回异常状态码: 302, 信息: moved?\n"},
        OutcomeCase{"multiple_choices_not_followed",
                    CannedReply{300, "pick one", "text/plain", {{"Location", "/api/ip"}}, {}},
                    "上报失败, 服务端返回异常状态码: 300, 信息: pick one\n"},
        OutcomeCase{"use_proxy_not_followed",
                    CannedReply{305, "via proxy", "text/plain", {{"Location", "/api/ip"}}, {}},
                    "上报失败, 服务端返回异常状态码: 305, 信息: via proxy\n"},
        OutcomeCase{"gzip_error_body", gzipped(400, "bad report: 学校", "gZIP"),
                    "上报失败, 服务端返回异常状态码: 400, 信息: bad report: 学校\n"},
        // Only gzip was asked for: another encoding is passed on as it came.
        OutcomeCase{"deflate_passed_through",
                    CannedReply{500,
                                "raw bytes",
                                "application/octet-stream",
                                {{"Content-Encoding", "deflate"}},
                                {}},
                    "上报失败, 服务端返回异常状态码: 500, 信息: raw bytes\n"},
        // A gzip body that does not decode ends the reading; nothing was decoded.
        OutcomeCase{
            "gzip_corrupt",
            CannedReply{
                502, "not gzip", "application/octet-stream", {{"Content-Encoding", "gzip"}}, {}},
            "上报失败, 服务端返回异常状态码: 502, 信息: \n"},
        // Two gzip members one after the other read as one body.
        OutcomeCase{"gzip_two_members",
                    CannedReply{503,
                                gzip("first, ") + gzip("second"),
                                "application/octet-stream",
                                {{"Content-Encoding", "gzip"}},
                                {}},
                    "上报失败, 服务端返回异常状态码: 503, 信息: first, second\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- what goes on the wire ----

TEST_F(HttpsTest, RequestsCarryTheClientHeadersAndAnExactLengthBody) {
    TlsService service(
        serverCert_, routes({{"/api/ip", json(R"({"ip":"203.0.113.7"})")}, {kSubmit, json("{}")}}));
    ClientData small = sampleReport();
    ClientData large = sampleReport();
    large.Routes.assign(3 << 20, 'r');  // well past the size where clients start to chunk
    ASSERT_EQ(fetchPublicIP(service.baseURL("localhost")), "203.0.113.7");
    ASSERT_EQ(postReport(service.baseURL("localhost"), small), kSuccessLine);
    ASSERT_EQ(postReport(service.baseURL("localhost"), large), kSuccessLine);

    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        SCOPED_TRACE(r.method + " " + r.path);
        EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
        EXPECT_EQ(r.headerCount("Accept-Encoding"), 1u);
        EXPECT_EQ(r.headerCount("Accept-Encoding"), 1u);
        EXPECT_EQ(r.header("User-Agent"), kUserAgent);
        EXPECT_EQ(r.headerCount("Transfer-Encoding"), 0u);
        EXPECT_EQ(r.headerCount("Expect"), 0u);
    }
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/ip");
    EXPECT_EQ(seen[0].headerCount("Content-Length"), 0u);
    const ClientData* reports[] = {&small, &large};
    for (int k = 0; k < 2; ++k) {
        const auto& r = seen[static_cast<std::size_t>(k) + 1];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, kSubmit);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, encodeReport(*reports[k]));
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    EXPECT_EQ(service.alpnOffered(), (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(HttpsTest, LookupAndReportShareOneConnection) {
    TlsService service(
        serverCert_, routes({{"/api/ip", json(R"({"ip":"203.0.113.7"})")}, {kSubmit, json("{}")}}));
    std::string base = service.baseURL("127.0.0.1");
    EXPECT_EQ(fetchPublicIP(base), "203.0.113.7");
    EXPECT_EQ(postReport(base, sampleReport()), kSuccessLine);
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.connections(), 1u);
}

// nghttpd offers only h2: these replies arrive as HTTP/2 frames, where the end of the headers
// and the status are found differently than on HTTP/1.1.
TEST_F(HttpsTest, WorksOverHTTP2) {
    if (!H2Server::available()) GTEST_SKIP() << "nghttpd not installed (Debian nghttp2-server)";
    H2Server server(serverCert_,
                    {{"api/ip", R"({"ip":"203.0.113.7"})"}, {"ok/api/client_submit", "stored"}});
    ASSERT_TRUE(server.running());
    EXPECT_EQ(fetchPublicIP(server.baseURL()), "203.0.113.7");
    EXPECT_EQ(fetchPublicIP(server.baseURL() + "/missing"), "");
    EXPECT_EQ(postReport(server.baseURL() + "/ok", sampleReport()), kSuccessLine);
    std::string line = postReport(server.baseURL() + "/missing", sampleReport());
    std::string prefix = "上报失败, 服务端返回异常状态码: 404, 信息: <html>";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
}

// ---- redirects ----

struct RedirectCase {
    const char* name;
    int status;
    bool keepsMethodAndBody;
};

class ReportRedirect : public HttpsTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(ReportRedirect, RepeatsTheRequestAsTheStatusRequires) {
    TlsService service(serverCert_, routes({{kSubmit, redirect(GetParam().status, "/moved")},
                                            {"/moved", json("{}")}}));
    ClientData report = sampleReport();
    EXPECT_EQ(postReport(service.baseURL("127.0.0.1"), report), kSuccessLine);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    const SeenRequest& repeated = seen[1];
    EXPECT_EQ(repeated.path, "/moved");
    if (GetParam().keepsMethodAndBody) {
        EXPECT_EQ(repeated.method, "POST");
        EXPECT_EQ(repeated.body, encodeReport(report));
        EXPECT_EQ(repeated.header("Content-Length"), std::to_string(repeated.body.size()));
        EXPECT_EQ(repeated.header("Content-Type"), "application/json");
    } else {
        EXPECT_EQ(repeated.method, "GET");
        EXPECT_EQ(repeated.body, "");
        EXPECT_EQ(repeated.headerCount("Content-Length"), 0u);
        EXPECT_EQ(repeated.headerCount("Content-Type"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReportRedirect,
                         ::testing::Values(RedirectCase{"status 301", 301, false},
                                           RedirectCase{"status 302", 302, false},
                                           RedirectCase{"status 303", 303, false},
                                           RedirectCase{"status 307", 307, true},
                                           RedirectCase{"status 308", 308, true}),
                         [](const auto& p) { return std::to_string(p.param.status); });

TEST_F(HttpsTest, RedirectLoopFailsAfterTenRequests) {
    int hops = 0;
    TlsService service(serverCert_, [&hops](const SeenRequest&) {
        return redirect(307, "/loop/" + std::to_string(++hops));
    });
    // The error names the tenth request's address, the one whose reply was still a redirect.
    std::string url = service.baseURL("127.0.0.1") + "/loop/9";
    EXPECT_EQ(postReport(service.baseURL("127.0.0.1"), sampleReport()),
              transportFailureLine("Post \"" + url + "\": Maximum (9) redirects followed"));
    EXPECT_EQ(service.requests().size(), 10u);

    auto before = service.requests().size();
    EXPECT_EQ(fetchPublicIP(service.baseURL("127.0.0.1")), "");
    EXPECT_EQ(service.requests().size() - before, 10u);
}

// ---- failures before any reply ----

TEST_F(HttpsTest, ServerThatNeverSpeaksTLS) {
    SilentServer silent;
    std::string base = "https://127.0.0.1:" + std::to_string(silent.port());

    auto start = Clock::now();
    EXPECT_EQ(fetchPublicIP(base), "");
    EXPECT_LT(Clock::now() - start, seconds(30));

    start = Clock::now();
    EXPECT_EQ(postReport(base, sampleReport()),
              transportFailureLine("Post \"" + base + kSubmit + "\": TLS handshake timeout"));
    EXPECT_LT(Clock::now() - start, seconds(60));
    EXPECT_EQ(silent.accepted(), 2);
}

struct TrustCase {
    const char* name;
    bool otherCA;
    std::vector<std::string> altNames;
    std::string cause;  // start of libcurl's text
};

class UntrustedServer : public HttpsTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(UntrustedServer, IsATransportFailure) {
    Certificate otherCA = makeCA("someone else");
    Certificate cert =
        issueServerCertificate(GetParam().otherCA ? otherCA : ca_, GetParam().altNames);
    TlsService service(
        cert, routes({{"/api/ip", json(R"({"ip":"203.0.113.7"})")}, {kSubmit, json("{}")}}));
    std::string base = service.baseURL("127.0.0.1");
    EXPECT_EQ(fetchPublicIP(base), "");
    std::string line = postReport(base, sampleReport());
    std::string prefix =
        "上报失败: 连接服务器错误 (Post \"" + base + kSubmit + "\": " + GetParam().cause;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, UntrustedServer,
    ::testing::Values(TrustCase{"unknown_ca", true, {"IP:127.0.0.1"}, "SSL certificate problem: "},
                      TrustCase{"other_name",
                                false,
                                {"DNS:other.test", "IP:127.0.0.2"},
                                "SSL: no alternative certificate subject name matches"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpsTest, PasswordInServiceAddressIsLeftOutOfTheError) {
    std::string port = std::to_string(deadLoopbackPort());
    std::string line = postReport("https://reporter:secret@127.0.0.1:" + port, sampleReport());
    std::string prefix = "上报失败: 连接服务器错误 (Post \"https://reporter@127.0.0.1:" + port +
                         kSubmit + "\": Failed to connect to 127.0.0.1 port " + port;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// ---- loopback is never proxied ----

struct LoopbackCase {
    const char* name;
    const char* listenOn;
    const char* hostInURL;
};

class LoopbackTarget : public HttpsTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(LoopbackTarget, GoesDirectEvenWithAProxySet) {
    TlsService service(
        serverCert_, routes({{"/api/ip", json(R"({"ip":"203.0.113.7"})")}, {kSubmit, json("{}")}}),
        GetParam().listenOn);
    ConnectProxy proxy(service.port());
    env_.set("HTTPS_PROXY", proxy.url());
    env_.set("https_proxy", proxy.url());
    env_.set("ALL_PROXY", proxy.url());
    std::string base = service.baseURL(GetParam().hostInURL);
    EXPECT_EQ(fetchPublicIP(base), "203.0.113.7");
    EXPECT_EQ(postReport(base, sampleReport()), kSuccessLine);
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(service.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, LoopbackTarget,
                         ::testing::Values(LoopbackCase{"localhost", "127.0.0.1", "localhost"},
                                           LoopbackCase{"ipv4", "127.0.0.1", "127.0.0.1"},
                                           LoopbackCase{"ipv4_other", "127.1.2.3", "127.1.2.3"},
                                           LoopbackCase{"ipv6", "::1", "[::1]"},
                                           LoopbackCase{"ipv4_mapped", "127.0.0.1",
                                                        "[::ffff:127.0.0.1]"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace netcheck::testing
