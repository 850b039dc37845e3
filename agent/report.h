// The run's report, its JSON wire form, and its one submission to the collection service.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

struct ClientData {
    std::string School;
    std::string LocalIP;
    std::string PublicIP;
    std::string ConfiguredDNS;
    std::string InterfacesInfo;
    std::string Routes;
    std::string OutboundIF;
    std::string C4Result;
};

// Compact JSON object with the eight members in their fixed order.
std::string encodeReport(const ClientData& report);

// POSTs the report to base + "/api/client_submit" and returns the outcome line (with "\n").
std::string postReport(std::string_view baseURL, const ClientData& report);

// postReport against the built-in service address; prints the outcome line.
void submitReport(const ClientData& report);

}  // namespace netcheck
