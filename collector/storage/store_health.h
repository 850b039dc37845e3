// The store's health as /healthz tells it: the database asked itself (store_probe.h), on a
// connection and a thread of its own so that no I/O thread waits for it, at most one check in
// flight, its answer kept for a second so that a balancer's checks and a monitor's together cost
// one query a second at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql_connection.h"

namespace collector {

// Called with "" when the store can take reports, otherwise a short reason; on the check's
// thread, or on the caller's when the answer is known. Must not throw.
using HealthAnswer = std::function<void(const std::string& fault)>;

struct StoreHealth {
    std::string source;                       // the database, as --db names it
    std::chrono::milliseconds keepFor{1000};  // how long an answer is told again unasked
    std::chrono::milliseconds limit{2000};    // each statement of a check
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool checking = false;  // a check is in flight (its answer goes to waiting)
    bool known = false;
    std::string fault;  // the last check's answer
    std::chrono::steady_clock::time_point checkedAt{};
    std::vector<HealthAnswer> waiting;
    std::thread thread;

    StoreHealth() = default;
    StoreHealth(const StoreHealth&) = delete;
    StoreHealth& operator=(const StoreHealth&) = delete;
    ~StoreHealth();
};

// Starts the check's thread for source; it connects when first asked.
void startStoreHealth(StoreHealth& health, const std::string& source);

// answer gets the last answer when it is fresh, otherwise the next check's.
void askStoreHealth(StoreHealth& health, HealthAnswer answer);

// Ends the thread; those still waiting are told the service is stopping. Safe to call twice.
void stopStoreHealth(StoreHealth& health);

}  // namespace collector
