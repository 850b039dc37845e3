/*
 * Reads the school name, derives name server values from the interface records and builds the
 * summary text. The functions share no state and print nothing; each works from its arguments and
 * returns its result.
 */
#include "dialogue.h"

#include <cstdlib>
#include <memory>

#include "text.h"

namespace netcheck {

std::string readSchoolName(std::FILE* in) {
    // getline grows its buffer as needed, keeps NUL bytes, and on a read error or end of
    // input returns what it had read; errors are not reported.
    char* raw = nullptr;
    std::size_t capacity = 0;
    ssize_t n = ::getline(&raw, &capacity, in);
    // getline may allocate even when it fails, so the buffer gets its owner before the early
    // return.
    std::unique_ptr<char, void (*)(void*)> owned(raw, &std::free);
    if (n <= 0) return {};
    return std::string(trimSpace(std::string_view(raw, static_cast<std::size_t>(n))));
}

std::vector<std::string> mergeNameServers(const std::vector<InterfaceDetails>& records) {
    std::vector<std::string> merged;
    for (const InterfaceDetails& record : records) {
        for (const std::string& server : record.DNS) {
            if (server.empty()) continue;
            bool seen = false;
            // Compares texts, not addresses, so two spellings of one server both stay.
            for (const std::string& kept : merged) seen = seen || kept == server;
            if (!seen) merged.push_back(server);
        }
    }
    return merged;
}

std::string chooseProbeServer(const std::vector<InterfaceDetails>& records,
                              std::string_view outboundIF) {
    // Keeps the part before the first space; without a space, find gives npos and the whole text
    // is the name.
    std::string_view name = outboundIF.substr(0, outboundIF.find(' '));
    // A matching record without servers is passed over. An empty result makes resolveDomainWithDNS
    // use the system resolver.
    for (const InterfaceDetails& record : records)
        if (record.Name == name && !record.DNS.empty()) return record.DNS.front();
    return {};
}

// Empty fields and lists keep their label with nothing after it.
std::string formatSummary(const ClientData& report, const std::vector<InterfaceDetails>& records,
                          std::string_view testDomain) {
    std::string out = "\n";
    out += "学校名称:      " + report.School + "\n";
    out += "本地配置 IP:      " + report.OutboundIF + "\n";
    out += "NAT出口 IP:       " + report.PublicIP + "\n";
    out += "DNS拨测多线域名" + std::string(testDomain) + "结果:  " + report.C4Result + "\n";
    out += "DNS配置信息:\n";
    for (const InterfaceDetails& record : records) {
        out += "  > " + record.Name + "\n";
        out += "    IP:  " + join(record.IPs, ", ") + "\n";
        out += "    DNS: " + join(record.DNS, ", ") + "\n";
    }
    out += "\n";
    out += "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n";
    out += "正在上报至服务器...\n";
    return out;
}

}  // namespace netcheck
