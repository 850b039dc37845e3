// The threads that hash login passwords, apart from the page readers: a flood of logins then
// costs at most these threads' share of the CPU and never queues in front of a page. The queue
// is short; past it a login is answered 503 at once rather than waiting behind the flood.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "job_queue.h"

namespace collector {

struct HashPool {
    JobQueue<std::function<void()>> queue{16};
    std::vector<std::thread> threads;

    HashPool() = default;
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;
    ~HashPool();
};

void startHashPool(HashPool& pool, unsigned threads, std::size_t maxQueued);

// False when maxQueued jobs are already waiting (the caller answers 503).
bool runHash(HashPool& pool, std::function<void()> job);

// Runs what is queued, then ends the threads.
void stopHashPool(HashPool& pool);

}  // namespace collector
