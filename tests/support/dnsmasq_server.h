// DnsmasqServer: a real dnsmasq (/usr/sbin/dnsmasq, Debian's dnsmasq-base) serving a fixed set
// of records on one address inside a test's namespace.
//
//   DnsmasqConfig config;
//   config.listenAddress = "10.77.0.1";
//   config.records = {{"two.c4.test", "198.18.0.1"}, {"two.c4.test", "2001:db8::1"}};
//   config.nodataNames = {"empty.c4.test"};
//   DnsmasqServer dns(ns, config);
//   ASSERT_TRUE(dns.ok()) << dns.error();
//   ... EXPECT_EQ(dns.queriesFor("two.c4.test"), 2);
//
// It answers only from its configuration: a listed name gets its A/AAAA records (or an empty
// NOERROR answer, "NODATA", for the type it lacks), a name in nodataNames exists with no
// address at all, and every other name is NXDOMAIN. It never forwards (--no-resolv) and reads
// neither /etc/hosts nor /etc/dnsmasq.conf. With logQueries, every query it receives is logged
// to a file the test reads. The constructor returns once dnsmasq has started; the destructor
// stops it by its PID and removes its files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "net_namespace.h"

namespace netcheck::test {

struct DnsmasqConfig {
    std::string listenAddress;                                 // IPv4 or IPv6, port 53
    std::vector<std::pair<std::string, std::string>> records;  // name, address (A or AAAA)
    std::vector<std::string> nodataNames;
    bool logQueries = true;
};

class DnsmasqServer {
  public:
    DnsmasqServer(NetNamespace& ns, const DnsmasqConfig& config);
    ~DnsmasqServer();
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The query log so far ("query[A] NAME from ADDR" lines among others).
    std::string queryLog() const;
    // How many queries of any type for exactly this name have been logged.
    int queriesFor(std::string_view name) const;
    void stop();

  private:
    std::string dir_;
    std::string error_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace netcheck::test
