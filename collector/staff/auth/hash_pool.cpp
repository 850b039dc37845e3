/*
 * Worker threads take jobs from a queue shared out by client and run them one at a time until the
 * queue is stopped, which the pool's destructor sees to.
 */
#include "hash_pool.h"

#include <algorithm>

#include "thread_name.h"

namespace collector {

namespace {

void work(HashPool& pool) {
    netcheck::nameThisThread("hasher");
    for (HashJob job; takeFair(pool.queue, job);) {
        job.run();
        job = HashJob{};  // the password it held goes now, not when the next login comes
    }
}

}  // namespace

HashPool::~HashPool() {
    stopHashPool(*this);
}

unsigned hashThreadsForCores() {
    // The standard lets hardware_concurrency return 0 when it cannot tell, and one core halves to
    // 0: both become 1.
    return std::max(1u, std::thread::hardware_concurrency() / 2);
}

void startHashPool(HashPool& pool, unsigned threads, std::size_t maxQueued) {
    pool.queue.maxQueued = std::max<std::size_t>(1, maxQueued);
    for (unsigned i = 0; i < threads; ++i) pool.threads.emplace_back(work, std::ref(pool));
}

bool runHash(HashPool& pool, const std::string& client, HashJob job) {
    return pushFair(pool.queue, client, std::move(job));
}

void stopHashPool(HashPool& pool) {
    stopJobs(pool.queue, pool.threads);
}

}  // namespace collector
