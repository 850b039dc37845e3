// DnsFixture: starts dns_fixture_server (a small UDP name server of the tests' own) inside a
// namespace, for the replies dnsmasq will not give: none at all, truncated, SERVFAIL, or a
// reply with a mismatched ID before the right one. Its counters show what it received, and its
// query log each query's type, ID and source port.
//
//   DnsFixture silent(ns, "10.77.0.3", "silent");
//   ASSERT_TRUE(silent.ok()) << silent.error();
//   ... EXPECT_EQ(silent.stat("a"), 2);
//   ... for (const FixtureQuery& q : silent.queries()) ...
//
// Modes and counters are described in dns_fixture_server.cpp. The destructor stops the server
// by its PID; it also ends by itself after two minutes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "net_namespace.h"

namespace netcheck::test {

// One UDP query as the fixture received it.
struct FixtureQuery {
    unsigned type = 0;  // 1 A, 28 AAAA
    unsigned id = 0;
    unsigned sourcePort = 0;
};

class DnsFixture {
  public:
    DnsFixture(NetNamespace& ns, const std::string& listenAddress, const std::string& mode,
               const std::string& answer = "192.0.2.1");
    ~DnsFixture();
    DnsFixture(const DnsFixture&) = delete;
    DnsFixture& operator=(const DnsFixture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    std::map<std::string, long> stats() const;
    long stat(const std::string& key) const;
    // Every UDP query so far, in arrival order.
    std::vector<FixtureQuery> queries() const;

  private:
    std::string dir_;
    std::string error_;
    std::unique_ptr<ChildProcess> process_;
};

// Where the build put dns_fixture_server.
const char* dnsFixtureServerPath();

}  // namespace netcheck::test
