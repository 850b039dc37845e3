// NetNamespace: a throw-away network namespace for tests that must send real traffic.
//
// Everything a test sends stays inside a namespace it made itself: build one with a veth pair
// whose two ends both live inside it (the "client" end and a "gateway" end that servers bind
// to), start servers and the program under test in it, and let the destructor tear it down.
//
//   NETCHECK_REQUIRE_NETNS();  // GTEST_SKIP where namespaces cannot be made (needs <gtest>)
//   NetNamespaceConfig config;
//   VethLink link;  // eth0 <-> gw0
//   link.addresses = {"10.77.0.2/24", "2001:db8:77::2/64"};
//   link.peerAddresses = {"10.77.0.1/24", "2001:db8:77::1/64"};
//   link.defaultRoute = true;
//   config.links.push_back(link);
//   config.resolvConf = "nameserver 10.77.0.1\noptions timeout:1 attempts:1\n";
//   NetNamespace ns(config);
//   ASSERT_TRUE(ns.ok()) << ns.error();
//   RunResult r = ns.run({"/path/to/program"}, std::chrono::seconds(20));
//
// The name is unique per process and object ("nct-<pid>-<n>"). Loopback is up. IPv6 addresses
// are added with `nodad`, so servers can bind to them at once. resolv.conf and hosts are always
// written to /etc/netns/NAME/, which `ip netns exec` mounts over /etc: a program inside never
// reads the machine's own resolver configuration, so it cannot query the machine's name server.
//
// The destructor stops every process started through spawn(), kills any other process still in
// the namespace by PID (`ip netns pids`), deletes the namespace and removes /etc/netns/NAME. It
// runs on every path, also when an assertion failed, so tests hold the namespace by value.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace netcheck::test {

struct VethLink {
    std::string name = "eth0";           // the end inside this namespace
    std::vector<std::string> addresses;  // "10.77.0.2/24", "2001:db8:77::2/64", ...
    std::string peerName = "gw0";        // the other end
    std::vector<std::string> peerAddresses;
    std::string peerNamespace;  // another namespace's name(); empty: this one
    // IPv4 default route via the first IPv4 peer address; IPv6 default route out of this end
    // (the kernel refuses a gateway that is a local address, as it is with both ends inside).
    bool defaultRoute = false;
};

struct NetNamespaceConfig {
    std::vector<VethLink> links;
    std::string resolvConf = "options timeout:1 attempts:1\n";
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
};

class NetNamespace {
  public:
    // Empty when this process can make namespaces (root, `ip netns add` works); otherwise why
    // not. Checked once per process.
    static const std::string& unavailableReason();
    static bool available() { return unavailableReason().empty(); }

    explicit NetNamespace(const NetNamespaceConfig& config = {});
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    std::string etcDir() const { return "/etc/netns/" + name_; }

    // Replace the namespace's resolv.conf or hosts; seen by processes started afterwards.
    bool writeResolvConf(const std::string& text);
    bool writeHosts(const std::string& text);

    // Starts argv inside the namespace; the namespace owns it and stops it before going away.
    ChildProcess& spawn(std::vector<std::string> argv, ChildOptions options = {});
    // Runs argv inside the namespace to its end (killed after `timeout`).
    RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                  ChildOptions options = {});

  private:
    bool ip(std::vector<std::string> args);
    void setUp(const NetNamespaceConfig& config);

    std::string name_;
    std::string error_;
    bool created_ = false;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace netcheck::test

// Skips the current test where namespaces cannot be made. Include <gtest/gtest.h> first.
#define NETCHECK_REQUIRE_NETNS()                                                 \
    do {                                                                         \
        if (!::netcheck::test::NetNamespace::available())                        \
            GTEST_SKIP() << "network namespaces unavailable: "                   \
                         << ::netcheck::test::NetNamespace::unavailableReason(); \
    } while (0)
