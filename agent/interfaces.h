// The interface inventory: up, non-loopback interfaces with their IPv4 addresses, the
// configured name servers, and the outbound local address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ip_text.h"
#include "resolv_options.h"

namespace netcheck {

struct InterfaceDetails {
    std::string Name;
    std::vector<std::string> IPs;  // dotted decimal, system order; never empty
    std::vector<std::string> DNS;  // name servers as written in resolv.conf; same for every record
};

struct InterfacesInfo {
    std::vector<InterfaceDetails> records;
    std::string text;        // "name|ip,ip|dns,dns" entries joined by ";"
    std::string outboundIF;  // "name (address)", "未知 (address)", or empty
};

// One interface as the system lists it, before the inventory's rules are applied.
struct SystemInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<IPAddress> addresses;  // system order, any family
};

// The local IPv4 address the kernel picks for outbound traffic, or the empty text.
std::string getOutboundIP();

// Interfaces in system order; an address under an alias label (eth0:1) is filed under its
// interface. Empty when the listing fails.
std::vector<SystemInterface> listSystemInterfaces();

// "nameserver ADDR" lines whose ADDR parses as an IP address, in file order, as written.
std::vector<std::string> parseNameServers(std::string_view resolvConf);

// The inventory's rules over an interface listing, name-server list and outbound address.
InterfacesInfo buildInterfacesInfo(const std::vector<SystemInterface>& interfaces,
                                   const std::vector<std::string>& nameServers,
                                   const std::string& outboundIP);

// The whole inventory of this machine.
InterfacesInfo getInterfacesInfo();

}  // namespace netcheck
