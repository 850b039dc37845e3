#include "name_budget.h"

#include <algorithm>

#include "ip_text.h"

namespace collector {

SchoolGroup overCapGroup() {
    return {std::string(kOverCapKey), "（超出新名称上限的名称）"};
}

std::string budgetClient(std::string_view peer, int ipv6PrefixBits) {
    return netcheck::prefixKey(peer, ipv6PrefixBits);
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
