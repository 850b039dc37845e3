// The DNS probe against real name servers inside a namespace of the test's own: dnsmasq for
// ordinary answers, the fixture server for silence, truncation, SERVFAIL and stray replies.
// The probe runs as dns_probe_driver through `ip netns exec`, so it reads the namespace's
// resolv.conf and hosts, and nothing it sends leaves the namespace.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dns_fixture.h"
#include "dnsmasq_server.h"
#include "net_namespace.h"

namespace netcheck::test {
namespace {

// eth0 is the client's interface; the servers bind to addresses on its peer gw0.
constexpr const char* kDnsmasq4 = "10.77.0.1";
constexpr const char* kDnsmasq6 = "2001:db8:77::1";
constexpr const char* kFixture = "10.77.0.3";
constexpr const char* kNobody = "10.77.0.9";  // on gw0, no server listening

NetNamespaceConfig rigConfig(const std::string& resolvConf, const std::string& hosts = "") {
    NetNamespaceConfig config;
    VethLink link;
    link.addresses = {"10.77.0.2/24", "2001:db8:77::2/64"};
    link.peerAddresses = {"10.77.0.1/24", "10.77.0.3/24", "10.77.0.9/24", "2001:db8:77::1/64"};
    link.defaultRoute = true;
    config.links.push_back(link);
    config.resolvConf = resolvConf;
    config.hosts = "127.0.0.1 localhost\n" + hosts;
    return config;
}

DnsmasqConfig c4Records(const std::string& listen) {
    DnsmasqConfig config;
    config.listenAddress = listen;
    config.records = {{"one.c4.test", "221.0.0.130"},  {"two.c4.test", "198.18.0.1"},
                      {"two.c4.test", "112.0.0.139"},  {"two.c4.test", "2001:db8::1"},
                      {"v6.c4.test", "2408:c612::1"},  {"v6.c4.test", "2001:db8::2"},
                      {"hosts.c4.test", "218.0.0.189"}};
    config.nodataNames = {"empty.c4.test"};
    return config;
}

struct Probe {
    std::string result;
    long elapsedMs = -1;
};

// argv: the driver's arguments. Bounded: a hung driver is killed and fails the test.
Probe runProbe(NetNamespace& ns, std::vector<std::string> args,
               std::vector<std::string> environment = {}) {
    args.insert(args.begin(), DNS_PROBE_DRIVER);
    ChildOptions options;
    options.environment = std::move(environment);
    RunResult r = ns.run(args, std::chrono::seconds(60), options);
    EXPECT_TRUE(r.finished) << "driver did not end";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Probe p;
    p.result = r.out;
    if (!p.result.empty() && p.result.back() == '\n') p.result.pop_back();
    auto at = r.err.find("elapsed_ms=");
    if (at != std::string::npos) p.elapsedMs = std::stol(r.err.substr(at + 11));
    return p;
}

std::string probe(NetNamespace& ns, const std::string& domain, const std::string& server) {
    return runProbe(ns, {domain, server}).result;
}

struct ResolveCase {
    const char* domain;
    const char* server;
    const char* expected;
};

TEST(ResolveWithServer, DnsmasqAnswersThroughTheChosenServer) {
    NETCHECK_REQUIRE_NETNS();
    // The configuration lists a server that does not exist: only the chosen one is asked.
    NetNamespace ns(rigConfig("nameserver 10.77.0.9\noptions timeout:1 attempts:1\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsmasqServer dns4(ns, c4Records(kDnsmasq4));
    ASSERT_TRUE(dns4.ok()) << dns4.error();
    DnsmasqServer dns6(ns, c4Records(kDnsmasq6));
    ASSERT_TRUE(dns6.ok()) << dns6.error();

    const ResolveCase cases[] = {
        {"one.c4.test", kDnsmasq4, "221.0.0.130 (联通)"},
        // Two A records and one AAAA record: exactly the two IPv4 entries.
        {"two.c4.test", kDnsmasq4, "198.18.0.1 (移动), 112.0.0.139 (移动)"},
        {"nx.c4.test", kDnsmasq4, "解析失败: lookup nx.c4.test on 10.77.0.1:53: no such host"},
        {"empty.c4.test", kDnsmasq4, "解析失败: address empty.c4.test: no suitable address found"},
        // An IPv6 chosen server.
        {"one.c4.test", kDnsmasq6, "221.0.0.130 (联通)"},
        {"nx.c4.test", kDnsmasq6,
         "解析失败: lookup nx.c4.test on [2001:db8:77::1]:53: no such host"},
        // Nothing listens: the port-unreachable reply ends the lookup at once.
        {"one.c4.test", kNobody,
         "解析失败: lookup one.c4.test on 10.77.0.9:53: connection refused"},
        {"one.c4.test", "not-an-address",
         "解析失败: lookup one.c4.test on not-an-address:53: invalid server address"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " via " + c.server);
        EXPECT_EQ(probe(ns, c.domain, c.server), c.expected);
    }
    EXPECT_GT(dns6.queriesFor("one.c4.test"), 0);

    // AAAA only: every IPv6 answer, each labelled; their order is the library's RFC 6724 sort.
    std::string v6 = probe(ns, "v6.c4.test", kDnsmasq4);
    EXPECT_TRUE(v6 == "2001:db8::2 (未知), 2408:c612::1 (移动)" ||
                v6 == "2408:c612::1 (移动), 2001:db8::2 (未知)")
        << v6;
}

TEST(ResolveWithServer, HostsFileAnswersWithoutAQuery) {
    NETCHECK_REQUIRE_NETNS();
    NetNamespace ns(rigConfig("options timeout:1 attempts:1\n",
                              "198.19.1.1 hosts.c4.test\n2001:db8::9 v6hosts.c4.test\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsmasqServer dns(ns, c4Records(kDnsmasq4));
    ASSERT_TRUE(dns.ok()) << dns.error();

    // dnsmasq would have said 218.0.0.189.
    EXPECT_EQ(probe(ns, "hosts.c4.test", kDnsmasq4), "198.19.1.1 (移动)");
    EXPECT_EQ(probe(ns, "v6hosts.c4.test", kDnsmasq4), "2001:db8::9 (未知)");
    // A name that is not in the hosts file is asked; once its query is logged, the earlier
    // ones would be too.
    EXPECT_EQ(probe(ns, "one.c4.test", kDnsmasq4), "221.0.0.130 (联通)");
    EXPECT_GT(dns.queriesFor("one.c4.test"), 0) << dns.queryLog();
    EXPECT_EQ(dns.queriesFor("hosts.c4.test"), 0) << dns.queryLog();
    EXPECT_EQ(dns.queriesFor("v6hosts.c4.test"), 0) << dns.queryLog();
}

TEST(ResolveWithSystem, EmptyServerUsesTheSystemResolver) {
    NETCHECK_REQUIRE_NETNS();
    NetNamespace ns(rigConfig("nameserver 10.77.0.1\noptions timeout:1 attempts:1\n",
                              "198.19.1.1 hosts.c4.test\n2001:db8::9 hosts.c4.test\n"
                              "2001:db8::9 v6hosts.c4.test\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsmasqServer dns(ns, c4Records(kDnsmasq4));
    ASSERT_TRUE(dns.ok()) << dns.error();

    const ResolveCase cases[] = {
        {"hosts.c4.test", "", "198.19.1.1 (移动)"},
        {"v6hosts.c4.test", "", "2001:db8::9 (未知)"},
        {"one.c4.test", "", "221.0.0.130 (联通)"},  // asked of the configured server
        {"nx.c4.test", "", "解析失败: lookup nx.c4.test: no such host"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(probe(ns, c.domain, ""), c.expected);
        EXPECT_EQ(runProbe(ns, {"--system", c.domain}).result, c.expected);
    }
    EXPECT_EQ(dns.queriesFor("hosts.c4.test"), 0);
    EXPECT_GT(dns.queriesFor("one.c4.test"), 0);
}

// Each query of one type came from a socket of its own and carried an ID of its own.
void expectFreshSocketAndIdPerAttempt(const std::vector<FixtureQuery>& queries) {
    for (unsigned type : {1u, 28u}) {
        SCOPED_TRACE(type == 1 ? "A" : "AAAA");
        std::set<unsigned> ids, ports;
        std::size_t count = 0;
        for (const FixtureQuery& q : queries) {
            if (q.type != type) continue;
            ++count;
            ids.insert(q.id);
            ports.insert(q.sourcePort);
        }
        EXPECT_EQ(ids.size(), count);
        EXPECT_EQ(ports.size(), count);
    }
}

TEST(ResolveWithServer, SilentServerTimesOutAfterEveryAttempt) {
    NETCHECK_REQUIRE_NETNS();
    for (long attempts : {2, 3}) {
        SCOPED_TRACE("attempts:" + std::to_string(attempts));
        NetNamespace ns(rigConfig("options timeout:1 attempts:" + std::to_string(attempts) + "\n"));
        ASSERT_TRUE(ns.ok()) << ns.error();
        DnsFixture silent(ns, kFixture, "silent");
        ASSERT_TRUE(silent.ok()) << silent.error();

        Probe p = runProbe(ns, {"t.c4.test", kFixture});
        EXPECT_EQ(p.result, "解析失败: lookup t.c4.test on 10.77.0.3:53: i/o timeout");
        // One second per attempt, A and AAAA side by side; no doubling of the wait.
        EXPECT_EQ(silent.stat("a"), attempts);
        EXPECT_EQ(silent.stat("aaaa"), attempts);
        EXPECT_GE(p.elapsedMs, attempts * 1000 - 100);
        EXPECT_LT(p.elapsedMs, attempts * 1000 + 1500);
        expectFreshSocketAndIdPerAttempt(silent.queries());
    }
}

struct RetryCase {
    const char* mode;
    int attempts;
    const char* expected;
    long aQueries, aaaaQueries;
};

TEST(ResolveWithServer, ServerFailuresAreAskedAgainAnswersAreNot) {
    NETCHECK_REQUIRE_NETNS();
    const RetryCase cases[] = {
        // SERVFAIL and REFUSED on every attempt: each type asked `attempts` times.
        {"servfail", 2, "解析失败: lookup t.c4.test on 10.77.0.3:53: server misbehaving", 2, 2},
        {"refused", 3, "解析失败: lookup t.c4.test on 10.77.0.3:53: server misbehaving", 3, 3},
        // SERVFAIL once, then the answer (A) and no such record (AAAA) on the second attempt.
        {"servfail-first", 2, "198.18.9.9 (移动)", 2, 2},
        {"servfail-first", 1, "解析失败: lookup t.c4.test on 10.77.0.3:53: server misbehaving", 1,
         1},
        // A answered at once, AAAA never: only AAAA is asked on the later attempts.
        {"silent-aaaa", 2, "198.18.9.9 (移动)", 1, 2},
        {"silent-aaaa", 3, "198.18.9.9 (移动)", 1, 3},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " attempts:" + std::to_string(c.attempts));
        NetNamespace ns(
            rigConfig("options timeout:1 attempts:" + std::to_string(c.attempts) + "\n"));
        ASSERT_TRUE(ns.ok()) << ns.error();
        DnsFixture fixture(ns, kFixture, c.mode, "198.18.9.9");
        ASSERT_TRUE(fixture.ok()) << fixture.error();
        EXPECT_EQ(probe(ns, "t.c4.test", kFixture), c.expected);
        EXPECT_EQ(fixture.stat("a"), c.aQueries);
        EXPECT_EQ(fixture.stat("aaaa"), c.aaaaQueries);
        EXPECT_EQ(fixture.stat("tcp"), 0);
        expectFreshSocketAndIdPerAttempt(fixture.queries());
    }
}

TEST(ResolveWithServer, AnswersOrderedByTheirOwnReachability) {
    // Without a default route 203.0.113.9 cannot be reached and sorts after the on-link
    // 10.77.0.50, whatever order the server gives them in.
    NETCHECK_REQUIRE_NETNS();
    NetNamespaceConfig config = rigConfig("options timeout:1 attempts:1\n");
    config.links[0].defaultRoute = false;
    NetNamespace ns(config);
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsmasqConfig records;
    records.listenAddress = kDnsmasq4;
    records.records = {{"sort.c4.test", "203.0.113.9"}, {"sort.c4.test", "10.77.0.50"}};
    DnsmasqServer dns(ns, records);
    ASSERT_TRUE(dns.ok()) << dns.error();
    EXPECT_EQ(probe(ns, "sort.c4.test", kDnsmasq4), "10.77.0.50 (未知), 203.0.113.9 (未知)");
}

TEST(ResolveWithServer, SearchListComesFromTheConfigurationOnly) {
    // The configuration's search list and ndots are used; the resolver environment variables
    // (LOCALDOMAIN, RES_OPTIONS) are not this program's settings and change nothing.
    NETCHECK_REQUIRE_NETNS();
    NetNamespace ns(rigConfig("search c4.test\noptions timeout:1 attempts:1\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsmasqServer dns(ns, c4Records(kDnsmasq4));
    ASSERT_TRUE(dns.ok()) << dns.error();
    std::vector<std::string> env = {"LOCALDOMAIN=corp.example", "RES_OPTIONS=ndots:5"};

    EXPECT_EQ(runProbe(ns, {"one", kDnsmasq4}, env).result, "221.0.0.130 (联通)");
    EXPECT_EQ(runProbe(ns, {"one.c4.test", kDnsmasq4}, env).result, "221.0.0.130 (联通)");
    EXPECT_EQ(dns.queriesFor("one.corp.example"), 0);
    EXPECT_EQ(dns.queriesFor("one.c4.test.corp.example"), 0);
    EXPECT_EQ(dns.queriesFor("one.c4.test.c4.test"), 0);  // one dot meets ndots 1: as written
}

TEST(ResolveWithServer, NameThatDoesNotExistEndsTheSearch) {
    // After NXDOMAIN no search-list name is asked, so a search domain cannot answer in place of
    // the name; a name without data moves on to the next candidate.
    NETCHECK_REQUIRE_NETNS();
    NetNamespace ns(rigConfig("search c4.test\noptions timeout:1 attempts:1\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsmasqConfig records = c4Records(kDnsmasq4);
    records.records.push_back({"nx.c4.test.c4.test", "10.9.9.9"});  // a "wildcard" answer
    records.records.push_back({"empty.c4.test.c4.test", "10.9.9.8"});
    DnsmasqServer dns(ns, records);
    ASSERT_TRUE(dns.ok()) << dns.error();

    EXPECT_EQ(probe(ns, "nx.c4.test", kDnsmasq4),
              "解析失败: lookup nx.c4.test on 10.77.0.1:53: no such host");
    EXPECT_EQ(dns.queriesFor("nx.c4.test.c4.test"), 0);
    EXPECT_EQ(probe(ns, "nx", kDnsmasq4), "解析失败: lookup nx on 10.77.0.1:53: no such host");
    EXPECT_EQ(dns.queriesFor("nx"), 0);  // "nx.c4.test" came first and does not exist
    EXPECT_EQ(probe(ns, "empty.c4.test", kDnsmasq4), "10.9.9.8 (未知)");
}

TEST(ResolveWithServer, LostQueryIsAskedAgainOnItsOwn) {
    // The first A query is lost while AAAA is answered at once: the A query alone is sent
    // again, so the IPv4 answer is not given up for the IPv6 one.
    NETCHECK_REQUIRE_NETNS();
    NetNamespace ns(rigConfig("options timeout:1 attempts:2\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsFixture lossy(ns, kFixture, "lose-first-a", "198.18.9.9");
    ASSERT_TRUE(lossy.ok()) << lossy.error();

    Probe p = runProbe(ns, {"t.c4.test", kFixture});
    EXPECT_EQ(p.result, "198.18.9.9 (移动)");
    EXPECT_EQ(lossy.stat("a"), 2);
    EXPECT_EQ(lossy.stat("aaaa"), 1);
}

TEST(ResolveWithServer, SingleRequestAsksAThenAAAA) {
    NETCHECK_REQUIRE_NETNS();
    NetNamespace ns(rigConfig("options timeout:1 attempts:1 single-request\n"));
    ASSERT_TRUE(ns.ok()) << ns.error();
    DnsFixture silent(ns, kFixture, "silent");
    ASSERT_TRUE(silent.ok()) << silent.error();

    Probe p = runProbe(ns, {"t.c4.test", kFixture});
    EXPECT_EQ(p.result, "解析失败: lookup t.c4.test on 10.77.0.3:53: i/o timeout");
    EXPECT_EQ(silent.stat("a"), 1);
    EXPECT_EQ(silent.stat("aaaa"), 1);
    EXPECT_GE(p.elapsedMs, 1900);  // one timeout after the other
}

struct FixtureCase {
    const char* mode;
    const char* expected;
    long udpQueries;  // A and AAAA together
};

TEST(ResolveWithServer, FixtureReplies) {
    NETCHECK_REQUIRE_NETNS();
    const FixtureCase cases[] = {
        // Truncated: accepted as it came over UDP, never repeated over TCP.
        {"truncated", "198.18.9.9 (移动)", 2},
        // A reply with the wrong ID is ignored; the right one that follows is used.
        {"wrong-id", "198.18.9.9 (移动)", 2},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.mode);
        NetNamespace ns(rigConfig("options timeout:1 attempts:2\n"));
        ASSERT_TRUE(ns.ok()) << ns.error();
        DnsFixture fixture(ns, kFixture, c.mode, "198.18.9.9");
        ASSERT_TRUE(fixture.ok()) << fixture.error();
        EXPECT_EQ(probe(ns, "t.c4.test", kFixture), c.expected);
        EXPECT_EQ(fixture.stat("queries"), c.udpQueries);
        EXPECT_EQ(fixture.stat("tcp"), 0);
    }
}

TEST(ResolveWithServer, QueriesCarryRecursionEdnsAndADOnlyWithTrustAd) {
    NETCHECK_REQUIRE_NETNS();
    for (bool trustAD : {false, true}) {
        SCOPED_TRACE(trustAD ? "trust-ad" : "no trust-ad");
        NetNamespace ns(rigConfig(std::string("options timeout:1 attempts:1") +
                                  (trustAD ? " trust-ad\n" : "\n")));
        ASSERT_TRUE(ns.ok()) << ns.error();
        DnsFixture fixture(ns, kFixture, "answer", "10.2.3.4");
        ASSERT_TRUE(fixture.ok()) << fixture.error();
        EXPECT_EQ(probe(ns, "t.c4.test", kFixture), "10.2.3.4 (未知)");
        auto stats = fixture.stats();
        EXPECT_EQ(stats["queries"], 2);
        EXPECT_EQ(stats["rd"], 2);
        EXPECT_EQ(stats["edns"], 2);
        EXPECT_EQ(stats["edns_size"], 1232);
        EXPECT_EQ(stats["ad"], trustAD ? 2 : 0);
    }
}

}  // namespace
}  // namespace netcheck::test
