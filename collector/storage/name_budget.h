// How many new school names each client may add per hour. Every name sent for the first time
// makes a group and a row of the school lists, so a client that invents names by the thousand
// would make the staff's lists as long as it likes; past its budget, the reports it sends under
// new names are stored whole but counted under one bucket, which the overview shows apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "school_name.h"

namespace collector {

// The bucket's name and group: a key no school's normal form can be (those never begin with a
// space), and a name that a report may send only by typing it exactly.
inline constexpr std::string_view kOverCapKey = " new names past the cap";
SchoolGroup overCapGroup();

struct NameBudget {
    long long perHour = 0;  // 0: no cap
    int ipv6PrefixBits = 64;
    std::chrono::seconds window{3600};
    // Clients tracked at most; past it the windows that ended go, then all (a flood of
    // addresses then gets a fresh budget each, still bounded per address).
    std::size_t maxClients = 1 << 16;
    struct Spent {
        std::chrono::steady_clock::time_point since;
        long long names = 0;
    };
    std::unordered_map<std::string, Spent> clients;
};

// The client a peer address counts as: an IPv4 address alone, an IPv6 address by its first
// ipv6PrefixBits bits (one host commonly has a whole /64).
std::string budgetClient(std::string_view peer, int ipv6PrefixBits);

// Takes one new name from peer's budget at now; false when the budget is spent.
bool takeNewName(NameBudget& budget, std::string_view peer,
                 std::chrono::steady_clock::time_point now);

}  // namespace collector
