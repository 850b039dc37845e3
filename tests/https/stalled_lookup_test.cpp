// The address lookup's 5 s limit holds while the service's host name is still being resolved:
// the request runs in a namespace whose only name server (on its loopback) never answers, with
// resolver options that would keep the system resolver busy for 12 s.
#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"
#include "dns_fixture.h"
#include "net_namespace.h"

#ifndef NETCHECK_HTTPS_DRIVER
#error "NETCHECK_HTTPS_DRIVER must name the https_driver executable"
#endif

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;

TEST(StalledLookup, AddressLookupEndsByItsLimitWhileTheNameIsStillResolving) {
    NETCHECK_REQUIRE_NETNS();
    test::NetNamespaceConfig config;
    config.resolvConf = "nameserver 127.0.0.1\noptions timeout:4 attempts:3\n";
    test::NetNamespace ns(config);
    ASSERT_TRUE(ns.ok()) << ns.error();
    test::DnsFixture silent(ns, "127.0.0.1", "silent");
    ASSERT_TRUE(silent.ok()) << silent.error();

    auto start = std::chrono::steady_clock::now();
    test::RunResult r = ns.run({NETCHECK_HTTPS_DRIVER, "get", "https://service.test"}, 30s);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.out, "ip=\n");
    EXPECT_GE(elapsed.count(), 4.5);
    EXPECT_LE(elapsed.count(), 7.0);
    EXPECT_GE(silent.stat("queries"), 1);  // the lookup really was under way
}

}  // namespace
}  // namespace netcheck::testing
