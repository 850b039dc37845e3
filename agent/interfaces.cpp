#include "interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "close_on_exec.h"
#include "settings.h"
#include "text.h"
#include "unique_fd.h"

namespace netcheck {

namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::string getOutboundIP() {
    std::string_view target = outboundProbeTarget;
    std::size_t colon = target.rfind(':');
    auto host = parseIP(target.substr(0, colon));
    if (!host || !isIPv4(*host)) return {};
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(std::string(target.substr(colon + 1)))));
    std::memcpy(&dst.sin_addr, &host->bytes[12], 4);

    UniqueFd sock(openCloseOnExecSocket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) return {};
    // Connecting a UDP socket sends nothing; it only makes the kernel choose route and source.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) return {};
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    auto ip = fromSockaddr(reinterpret_cast<const sockaddr*>(&local));
    if (!ip) return {};
    return formatIP(*ip);
}

std::vector<SystemInterface> listSystemInterfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

    std::vector<SystemInterface> out;
    auto find = [&](const std::string& name) -> SystemInterface* {
        for (auto& iface : out)
            if (iface.name == name) return &iface;
        return nullptr;
    };
    // Every interface is listed first under its own name (link-layer entries come first on
    // both Linux and BSD), so alias labels can be matched to an interface already seen.
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        std::string name = entry->ifa_name;
        SystemInterface* iface = find(name);
        if (iface == nullptr) {
            std::size_t colon = name.find(':');
            if (colon != std::string::npos) iface = find(name.substr(0, colon));
        }
        if (iface == nullptr) {
            out.push_back({name,
                           (entry->ifa_flags & IFF_UP) != 0,
                           (entry->ifa_flags & IFF_LOOPBACK) != 0,
                           {}});
            iface = &out.back();
        }
        if (auto ip = fromSockaddr(entry->ifa_addr)) iface->addresses.push_back(*ip);
    }
    return out;
}

std::vector<std::string> parseNameServers(std::string_view resolvConf) {
    constexpr std::string_view kPrefix = "nameserver ";
    std::vector<std::string> servers;
    while (true) {
        std::size_t nl = resolvConf.find('\n');
        std::string_view line = trimSpace(resolvConf.substr(0, nl));
        if (line.starts_with(kPrefix)) {
            std::string_view addr = trimSpace(line.substr(kPrefix.size()));
            if (parseIP(addr)) servers.emplace_back(addr);
        }
        if (nl == std::string_view::npos) break;
        resolvConf.remove_prefix(nl + 1);
    }
    return servers;
}

InterfacesInfo buildInterfacesInfo(const std::vector<SystemInterface>& interfaces,
                                   const std::vector<std::string>& nameServers,
                                   const std::string& outboundIP) {
    InterfacesInfo info;
    std::string outboundName = "未知";
    for (const SystemInterface& iface : interfaces) {
        if (!iface.up || iface.loopback) continue;
        InterfaceDetails record{iface.name, {}, nameServers};
        for (const IPAddress& ip : iface.addresses) {
            if (isLoopback(ip) || !isIPv4(ip)) continue;
            std::string text = formatIP(ip);
            // A later interface carrying the same address wins.
            if (!outboundIP.empty() && text == outboundIP) outboundName = iface.name;
            record.IPs.push_back(std::move(text));
        }
        if (!record.IPs.empty()) info.records.push_back(std::move(record));
    }
    for (std::size_t k = 0; k < info.records.size(); ++k) {
        const InterfaceDetails& r = info.records[k];
        if (k > 0) info.text += ';';
        info.text += r.Name + "|" + join(r.IPs, ",") + "|" + join(r.DNS, ",");
    }
    if (!outboundIP.empty()) info.outboundIF = outboundName + " (" + outboundIP + ")";
    return info;
}

InterfacesInfo getInterfacesInfo() {
    std::string outbound = getOutboundIP();
    std::string resolvConf;
    std::vector<std::string> servers;
    if (readWholeFile(kResolvConfPath, resolvConf)) servers = parseNameServers(resolvConf);
    return buildInterfacesInfo(listSystemInterfaces(), servers, outbound);
}

}  // namespace netcheck
