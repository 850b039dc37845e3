// Proxy selection for a service reached by a host name. The test process first moves into a
// network namespace of its own holding only a loopback link: a request that wrongly goes direct
// fails its name lookup there instead of asking the machine's name server.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "case_printer.h"
#include "https_test_base.h"
#include "public_ip.h"
#include "report.h"
#include "tcp_fixtures.h"
#include "tls_service.h"

namespace netcheck::testing {
namespace {

std::string isolationProblem = "not tried";

// Empty on success, otherwise why the namespace could not be had.
std::string isolateNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        problem = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            problem = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    close(fd);
    return problem;
}

const std::string kSubmit = "/api/client_submit";
const char* const kCouldNotResolve = "Could not resolve host: service.test";

class NamedServiceTest : public HttpsTest {
  protected:
    void SetUp() override {
        if (!isolationProblem.empty())
            GTEST_SKIP() << "needs a network namespace of its own (run as root): "
                         << isolationProblem;
        service_ = std::make_unique<TlsService>(
            serverCert_,
            routes({{"/api/ip", {200, R"({"ip":"203.0.113.7"})", "application/json", {}, {}}},
                    {kSubmit, {200, "{}", "application/json", {}, {}}}}));
        base_ = "https://service.test:" + std::to_string(service_->port());
    }

    std::string connectLine() const {
        return "CONNECT service.test:" + std::to_string(service_->port()) + " HTTP/1.1";
    }
    std::string failurePrefix() const {
        return "上报失败: 连接服务器错误 (Post \"" + base_ + kSubmit + "\": ";
    }

    std::unique_ptr<TlsService> service_;
    std::string base_;
};

TEST_F(NamedServiceTest, TunnelsThroughTheProxyAndReusesTheTunnel) {
    ConnectProxy proxy(service_->port());
    env_.set("HTTPS_PROXY", "http://reporter:secret@127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(fetchPublicIP(base_), "203.0.113.7");
    EXPECT_EQ(postReport(base_, sampleReport()), kSuccessLine);

    auto asked = proxy.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].requestLine, connectLine());
    EXPECT_EQ(asked[0].proxyAuthorization, "Basic cmVwb3J0ZXI6c2VjcmV0");  // reporter:secret
    EXPECT_EQ(service_->requests().size(), 2u);
    EXPECT_EQ(service_->connections(), 1u);
    EXPECT_EQ(service_->requests()[0].header("Host"),
              "service.test:" + std::to_string(service_->port()));
}

// The proxy decision is made again for every request of a redirect chain.
TEST_F(NamedServiceTest, RedirectToLoopbackLeavesTheProxy) {
    TlsService direct(serverCert_, routes({{kSubmit, {200, "{}", "application/json", {}, {}}}}),
                      "::1");
    TlsService named(
        serverCert_,
        routes({{kSubmit,
                 {307, "", "text/plain", {{"Location", direct.baseURL("[::1]") + kSubmit}}, {}}}}));
    ConnectProxy proxy(named.port());
    env_.set("HTTPS_PROXY", proxy.url());
    std::string base = "https://service.test:" + std::to_string(named.port());
    EXPECT_EQ(postReport(base, sampleReport()), kSuccessLine);
    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_EQ(named.requests().size(), 1u);
    ASSERT_EQ(direct.requests().size(), 1u);
    EXPECT_EQ(direct.requests()[0].method, "POST");
}

TEST_F(NamedServiceTest, DeadProxyIsATransportFailureWithoutItsPassword) {
    std::string port = std::to_string(deadLoopbackPort());
    env_.set("HTTPS_PROXY", "http://reporter:secret@127.0.0.1:" + port);
    EXPECT_EQ(fetchPublicIP(base_), "");
    std::string line = postReport(base_, sampleReport());
    std::string prefix = failurePrefix() + "Failed to connect to 127.0.0.1 port " + port;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_TRUE(service_->requests().empty());
}

struct ChoiceCase {
    const char* name;
    bool upperIsFirst;  // HTTPS_PROXY names the first proxy, else it is set to ""
    bool lowerIsSecond;
    int expected;  // 1 or 2: which proxy is used
};

class ProxyChoice : public NamedServiceTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ProxyChoice, FirstNonEmptyOfUpperThenLowerCase) {
    ConnectProxy first(service_->port());
    ConnectProxy second(service_->port());
    env_.set("HTTPS_PROXY", GetParam().upperIsFirst ? first.url() : "");
    if (GetParam().lowerIsSecond) env_.set("https_proxy", second.url());
    EXPECT_EQ(postReport(base_, sampleReport()), kSuccessLine);
    EXPECT_EQ(first.accepted(), GetParam().expected == 1 ? 1 : 0);
    EXPECT_EQ(second.accepted(), GetParam().expected == 2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Environment, ProxyChoice,
                         ::testing::Values(ChoiceCase{"both", true, true, 1},
                                           ChoiceCase{"upper_only", true, false, 1},
                                           ChoiceCase{"lower_only", false, true, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ExceptionCase {
    const char* name;
    const char* variable;
    const char* value;
    bool direct;
};

class ProxyException : public NamedServiceTest,
                       public ::testing::WithParamInterface<ExceptionCase> {};

// Going direct shows as a failed lookup: this namespace has no name server.
TEST_P(ProxyException, ListedHostsGoDirect) {
    ConnectProxy proxy(service_->port());
    env_.set("HTTPS_PROXY", proxy.url());
    env_.set(GetParam().variable, GetParam().value);
    std::string line = postReport(base_, sampleReport());
    if (GetParam().direct) {
        EXPECT_EQ(line, failurePrefix() + kCouldNotResolve + ")\n");
        EXPECT_EQ(proxy.accepted(), 0);
    } else {
        EXPECT_EQ(line, kSuccessLine);
        EXPECT_EQ(proxy.accepted(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ProxyException,
    ::testing::Values(ExceptionCase{"exact", "NO_PROXY", "service.test", true},
                      ExceptionCase{"lower_case_variable", "no_proxy", "service.test", true},
                      ExceptionCase{"domain_suffix", "NO_PROXY", ".test", true},
                      ExceptionCase{"in_a_list", "NO_PROXY", "a.example, service.test", true},
                      ExceptionCase{"star", "NO_PROXY", "*", true},
                      ExceptionCase{"other_host", "NO_PROXY", "other.test", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(NamedServiceTest, AllProxyIsNotUsed) {
    ConnectProxy proxy(service_->port());
    env_.set("ALL_PROXY", proxy.url());
    env_.set("all_proxy", proxy.url());
    EXPECT_EQ(postReport(base_, sampleReport()), failurePrefix() + kCouldNotResolve + ")\n");
    EXPECT_EQ(proxy.accepted(), 0);
}

}  // namespace
}  // namespace netcheck::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    netcheck::testing::isolationProblem = netcheck::testing::isolateNetwork();
    return RUN_ALL_TESTS();
}
