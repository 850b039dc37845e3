#include "name_budget.h"

#include <algorithm>

#include "ip_text.h"

namespace collector {

SchoolGroup overCapGroup() {
    return {std::string(kOverCapKey), "（超出新名称上限的名称）"};
}

std::string budgetClient(std::string_view peer, int ipv6PrefixBits) {
    const std::optional<netcheck::IPAddress> ip = netcheck::parseIP(peer.substr(0, peer.find('%')));
    if (!ip) return std::string(peer);
    if (netcheck::isIPv4(*ip)) return netcheck::formatIP(*ip);
    const int bits = std::clamp(ipv6PrefixBits, 0, 128);
    netcheck::IPAddress masked = *ip;
    for (int i = 0; i < 16; ++i) {
        const int keep = std::clamp(bits - 8 * i, 0, 8);
        masked.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xFF00 >> keep);
    }
    return netcheck::formatIP(masked) + "/" + std::to_string(bits);
}

bool takeNewName(NameBudget& budget, std::string_view peer,
                 std::chrono::steady_clock::time_point now) {
    if (budget.perHour <= 0) return true;
    const std::string client = budgetClient(peer, budget.ipv6PrefixBits);
    auto& clients = budget.clients;
    if (clients.size() >= budget.maxClients && !clients.contains(client)) {
        std::erase_if(clients,
                      [&](const auto& c) { return now - c.second.since >= budget.window; });
        if (clients.size() >= budget.maxClients) clients.clear();
    }
    NameBudget::Spent& spent = clients[client];
    if (spent.names == 0 || now - spent.since >= budget.window) spent = {now, 0};
    if (spent.names >= budget.perHour) return false;
    ++spent.names;
    return true;
}

}  // namespace collector
