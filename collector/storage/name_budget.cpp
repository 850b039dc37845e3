#include "name_budget.h"

#include <algorithm>
#include <map>

#include "ip_text.h"

namespace collector {

namespace {

// Adds count to the row of key in window (made when missing); before: what it held until now.
// The update holds the row until the transaction ends, so a writer in parallel reads the sum.
bool addToCount(SqlConnection& db, long long window, std::string_view key, long long count,
                long long& before) {
    SqlRows row;
    if (!sqlRun(db,
                "INSERT INTO name_budget (window_start, client, names) VALUES (?1, ?2, ?3)"
                " ON CONFLICT (window_start, client) DO UPDATE"
                " SET names = name_budget.names + excluded.names RETURNING names",
                {sqlInt(window), sqlText(key), sqlInt(count)}, &row))
        return false;
    if (row.rows.empty()) {
        db.error = "the budget of new names returned no count";
        db.code.clear();
        return false;
    }
    before = sqlRowInt(row, 0, 0) - count;
    return true;
}

bool hasRow(SqlConnection& db, long long window, const std::string& client, bool& found) {
    SqlRows row;
    if (!sqlRun(db, "SELECT 1 FROM name_budget WHERE window_start = ?1 AND client = ?2",
                {sqlInt(window), sqlText(client)}, &row))
        return false;
    found = !row.rows.empty();
    return true;
}

// Once per window and writer: the windows before the previous one go. The previous stays for
// a writer whose clock is a little behind, so no two writers touch the same old rows.
bool prune(SqlConnection& db, NameBudget& budget, long long window) {
    if (budget.prunedAt == window) return true;
    if (!sqlRun(db, "DELETE FROM name_budget WHERE window_start < ?1", {sqlInt(window - 1)}))
        return false;
    budget.prunedAt = window;
    return true;
}

// The IPv6 network of a client's peer ("" for an IPv4 client, or when the clients' prefix is no
// longer than the network's).
std::string networkOf(const NameBudget& budget, std::string_view peer, const std::string& client) {
    if (client.find('/') == std::string::npos || budget.ipv6PrefixBits <= budget.ipv6NetworkBits)
        return "";
    return budgetClient(peer, budget.ipv6NetworkBits);
}

// Of the clients new to the window, those their network has room for (the others are counted
// on their network's shared key), in byte order of the networks' keys.
bool networkRoom(SqlConnection& db, const NameBudget& budget, long long window,
                 const std::map<std::string, std::vector<const std::string*>>& byNetwork,
                 std::vector<const std::string*>& roomed,
                 std::map<std::string, std::vector<const std::string*>>& shared) {
    for (const auto& [network, clients] : byNetwork) {
        if (network.empty()) {
            roomed.insert(roomed.end(), clients.begin(), clients.end());
            continue;
        }
        const auto count = static_cast<long long>(clients.size());
        long long before = 0;
        if (!addToCount(db, window, std::string(kBudgetNetworkClients) + network, count, before))
            return false;
        const long long room = std::clamp(budget.maxClientsPerNetwork - before, 0LL, count);
        for (long long i = 0; i < count; ++i)
            (i < room ? roomed : shared[std::string(kBudgetNetworkShared) + network])
                .push_back(clients[static_cast<std::size_t>(i)]);
    }
    return true;
}

// The key each client counts under: its own while its network and the window have room for its
// row, else its network's shared one or the window's. The window's count of clients is the one
// row every writer with new clients takes, and always first (then the networks' rows, then the
// counts in byte order), so that writers in parallel never wait on each other in a cycle.
bool countKeys(SqlConnection& db, const NameBudget& budget, long long window,
               const std::map<std::string, std::vector<std::size_t>>& asked,
               std::span<const std::string_view> peers,
               std::map<std::string, std::vector<std::size_t>>& counted) {
    std::map<std::string, std::vector<const std::string*>> byNetwork;
    for (const auto& [client, names] : asked) {
        bool found = false;
        if (!hasRow(db, window, client, found)) return false;
        if (found)
            counted[client] = names;
        else
            byNetwork[networkOf(budget, peers[names.front()], client)].push_back(&client);
    }
    if (byNetwork.empty()) return true;
    const auto add = [&](const std::string& key, const std::string& client) {
        auto& names = counted[key];
        names.insert(names.end(), asked.at(client).begin(), asked.at(client).end());
    };
    long long before = 0;
    if (!addToCount(db, window, kBudgetClientsKey, 0, before)) return false;
    // A full window makes no rows of networks either, so that those stay as bounded as clients.
    if (before >= budget.maxClients) {
        for (const auto& [network, clients] : byNetwork)
            for (const std::string* client : clients) add(std::string(kBudgetSharedKey), *client);
        return true;
    }
    std::vector<const std::string*> fresh;
    std::map<std::string, std::vector<const std::string*>> shared;
    if (!networkRoom(db, budget, window, byNetwork, fresh, shared)) return false;
    for (const auto& [key, clients] : shared)
        for (const std::string* client : clients) add(key, *client);
    if (fresh.empty()) return true;
    const auto freshCount = static_cast<long long>(fresh.size());
    if (!addToCount(db, window, kBudgetClientsKey, freshCount, before)) return false;
    const long long room = std::clamp(budget.maxClients - before, 0LL, freshCount);
    for (long long i = 0; i < freshCount; ++i) {
        const std::string& client = *fresh[static_cast<std::size_t>(i)];
        add(i < room ? client : std::string(kBudgetSharedKey), client);
    }
    return true;
}

}  // namespace

SchoolGroup overCapGroup() {
    return {std::string(kOverCapKey), "（超出新名称上限的名称）"};
}

long long unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string budgetClient(std::string_view peer, int ipv6PrefixBits) {
    return netcheck::prefixKey(peer, ipv6PrefixBits);
}

bool takeNewNames(SqlConnection& db, NameBudget& budget, std::span<const std::string_view> peers,
                  long long unixNow, std::vector<bool>& admitted) {
    admitted.assign(peers.size(), true);
    if (budget.perHour <= 0 || peers.empty()) return true;
    const long long window = unixNow / std::max<long long>(1, budget.window.count());
    if (!prune(db, budget, window)) return false;
    std::map<std::string, std::vector<std::size_t>> asked;
    for (std::size_t i = 0; i < peers.size(); ++i)
        asked[budgetClient(peers[i], budget.ipv6PrefixBits)].push_back(i);
    // In byte order: the two keys of their own (which begin with a space) before any client.
    std::map<std::string, std::vector<std::size_t>> counted;
    if (!countKeys(db, budget, window, asked, peers, counted)) return false;
    for (auto& [key, names] : counted) {
        std::sort(names.begin(), names.end());
        const auto wanted = static_cast<long long>(names.size());
        long long before = 0;
        if (!addToCount(db, window, key, wanted, before)) return false;
        const long long allowed = std::clamp(budget.perHour - before, 0LL, wanted);
        for (auto i = static_cast<std::size_t>(allowed); i < names.size(); ++i)
            admitted[names[i]] = false;
    }
    return true;
}

}  // namespace collector
