// The threads that hash login passwords, apart from the page readers: a flood of logins then
// costs at most these threads' share of the CPU and never queues in front of a page. The
// queue is shared out by client (fair_queue.h), so that logins from many addresses at once
// cannot crowd out a staff member's; past it a login is answered 503 at once rather than
// waiting behind the flood.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fair_queue.h"

namespace collector {

struct HashJob {
    std::function<void()> run;
    std::function<void()> refuse;  // when it gives its place up (called outside the pool's lock)
};

struct HashPool {
    FairQueue<HashJob> queue{16};
    std::vector<std::thread> threads;

    HashPool() = default;
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;
    ~HashPool();
};

// Half the cores, at least one: the I/O threads and the page readers keep the rest.
unsigned hashThreadsForCores();

void startHashPool(HashPool& pool, unsigned threads, std::size_t maxQueued);

// Queues client's job; false when there is no place for it (the caller answers 503). May call
// the refuse of another client's job, which gave its place up.
bool runHash(HashPool& pool, const std::string& client, HashJob job);

// Runs what is queued, then ends the threads.
void stopHashPool(HashPool& pool);

}  // namespace collector
