#include "hash_pool.h"

#include "thread_name.h"

namespace collector {

namespace {

void work(HashPool& pool) {
    netcheck::nameThisThread("hasher");
    for (std::function<void()> job; takeJob(pool.queue, job);) {
        job();
        job = nullptr;  // the password it held goes now, not when the next login comes
    }
}

}  // namespace

HashPool::~HashPool() {
    stopHashPool(*this);
}

void startHashPool(HashPool& pool, unsigned threads, std::size_t maxQueued) {
    pool.queue.maxQueued = maxQueued;
    for (unsigned i = 0; i < threads; ++i) pool.threads.emplace_back(work, std::ref(pool));
}

bool runHash(HashPool& pool, std::function<void()> job) {
    return pushJob(pool.queue, std::move(job));
}

void stopHashPool(HashPool& pool) {
    stopJobs(pool.queue, pool.threads);
}

}  // namespace collector
