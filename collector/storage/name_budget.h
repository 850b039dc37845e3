// How many new school names each client may add per hour. Every name sent for the first time
// makes a group and a row of the school lists, so a client that invents names by the thousand
// would make the staff's lists as long as it likes; past its budget, the reports it sends under
// new names are stored whole but counted under one bucket, which the overview shows apart.
//
// The counts live in the store (the name_budget table), taken inside the writer's transaction,
// so every collector on one database spends from one budget per client: two of them cannot
// both admit a client's last name. The table holds a row per client and window, windows fixed
// on the clock (unix time divided by the window), and stays bounded: at most maxClients
// clients of a window get rows of their own (the rest share one count), and windows older than
// the one before the current are deleted as each collector's writer moves on to a new window.
// An IPv6 network (a /48, what one site is commonly given) gets rows for at most
// maxClientsPerNetwork of its clients a window, the rest of it sharing one count of its own: one
// site's addresses cannot take the rows every other client's budget needs.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "school_name.h"
#include "sql_connection.h"

namespace collector {

// The bucket's name and group: a key no school's normal form can be (those never begin with a
// space), and a name that a report may send only by typing it exactly.
inline constexpr std::string_view kOverCapKey = " new names past the cap";
SchoolGroup overCapGroup();

// The budget table (both engines). Its client column holds a client's key, or one of two keys
// no address can be (they begin with a space): the window's count of clients with rows of their
// own, and the count the clients past maxClients share.
inline constexpr const char* kNameBudgetTable =
    "CREATE TABLE IF NOT EXISTS name_budget (window_start BIGINT NOT NULL,"
    " client TEXT NOT NULL, names BIGINT NOT NULL, PRIMARY KEY (window_start, client));";
inline constexpr std::string_view kBudgetClientsKey = " clients";
inline constexpr std::string_view kBudgetSharedKey = " others";
// Before a network's key: its count of clients with rows, and the count the rest of it share.
inline constexpr std::string_view kBudgetNetworkClients = " network clients ";
inline constexpr std::string_view kBudgetNetworkShared = " network others ";

long long unixSeconds();

struct NameBudget {
    long long perHour = 0;  // 0: no cap
    int ipv6PrefixBits = 64;
    std::chrono::seconds window{3600};
    // Clients of one window with a count of their own; past it they share one count (a flood
    // of addresses then gets one budget between them, not a fresh one each).
    long long maxClients = 1 << 16;
    // The IPv6 network a client's prefix lies in (no such level when the prefix is this short or
    // shorter), and how many of its clients a window have rows of their own.
    int ipv6NetworkBits = 48;
    long long maxClientsPerNetwork = 256;
    // The window this writer last pruned at (windows before the previous one are gone).
    long long prunedAt = -1;
    // The clock windows are counted on, in unix seconds (a test sets its own).
    long long (*clock)() = &unixSeconds;
};

// The client a peer address counts as: an IPv4 address alone, an IPv6 address by its first
// ipv6PrefixBits bits (one host commonly has a whole /64).
std::string budgetClient(std::string_view peer, int ipv6PrefixBits);

// Inside the writer's transaction: of the new names asked for, one peer address each (in the
// order the writer adds them), which may be added at unixNow; admitted gets one flag per name.
// Clients' rows are taken in one order by every writer, so that writers in parallel wait on
// each other and never in a cycle. False when a statement failed (db.error says why).
bool takeNewNames(SqlConnection& db, NameBudget& budget, std::span<const std::string_view> peers,
                  long long unixNow, std::vector<bool>& admitted);

}  // namespace collector
