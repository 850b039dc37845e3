#include "dns_probe.h"

#include "carrier.h"

namespace netcheck {

// Placeholder until the chosen-server resolver lands.
std::string resolveDomainWithDNS(std::string_view domain, std::string_view server) {
    if (server.empty()) return resolveDomain(domain);
    return "解析失败: lookup " + std::string(domain) + ": not implemented";
}

std::string resolveDomain(std::string_view domain) {
    return "解析失败: lookup " + std::string(domain) + ": not implemented";
}

std::string formatAnswers(const std::vector<IPAddress>& answers) {
    std::string out;
    for (const IPAddress& ip : answers) {
        if (!out.empty()) out += ", ";
        std::string text = formatIP(ip);
        out += text + " (" + getIPISP(text) + ")";
    }
    return out;
}

}  // namespace netcheck
