#include "hash_pool.h"

namespace collector {

namespace {

void work(HashPool& pool) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(pool.mutex);
            pool.wake.wait(lock, [&] { return pool.stopping || !pool.jobs.empty(); });
            if (pool.jobs.empty()) return;
            job = std::move(pool.jobs.front());
            pool.jobs.pop_front();
        }
        job();
    }
}

}  // namespace

HashPool::~HashPool() {
    stopHashPool(*this);
}

void startHashPool(HashPool& pool, unsigned threads, std::size_t maxQueued) {
    pool.maxQueued = maxQueued;
    for (unsigned i = 0; i < threads; ++i) pool.threads.emplace_back(work, std::ref(pool));
}

bool runHash(HashPool& pool, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stopping || pool.jobs.size() >= pool.maxQueued) return false;
        pool.jobs.push_back(std::move(job));
    }
    pool.wake.notify_one();
    return true;
}

void stopHashPool(HashPool& pool) {
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stopping = true;
    }
    pool.wake.notify_all();
    for (std::thread& t : pool.threads)
        if (t.joinable()) t.join();
    pool.threads.clear();
}

}  // namespace collector
