#include "hash_pool.h"

#include <algorithm>

#include "thread_name.h"

namespace collector {

namespace {

// The next client in turn gives its oldest job; false once stopping with nothing left.
bool takeJob(HashPool& pool, HashJob& out) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.wake.wait(lock, [&] { return pool.stopping || pool.queued > 0; });
    if (pool.queued == 0) return false;
    std::string client = std::move(pool.turns.front());
    pool.turns.pop_front();
    const auto mine = pool.waiting.find(client);
    out = std::move(mine->second.front());
    mine->second.pop_front();
    --pool.queued;
    if (mine->second.empty()) {
        pool.waiting.erase(mine);
    } else {
        pool.turns.push_back(std::move(client));
    }
    return true;
}

void work(HashPool& pool) {
    netcheck::nameThisThread("hasher");
    for (HashJob job; takeJob(pool, job);) {
        job.run();
        job = HashJob{};  // the password it held goes now, not when the next login comes
    }
}

}  // namespace

HashPool::~HashPool() {
    stopHashPool(*this);
}

unsigned hashThreadsForCores() {
    // hardware_concurrency may return 0 when the number is unknown; that and a single core both
    // give one thread.
    return std::max(1u, std::thread::hardware_concurrency() / 2);
}

void startHashPool(HashPool& pool, unsigned threads, std::size_t maxQueued) {
    pool.maxQueued = std::max<std::size_t>(1, maxQueued);
    for (unsigned i = 0; i < threads; ++i) pool.threads.emplace_back(work, std::ref(pool));
}

bool runHash(HashPool& pool, const std::string& client, HashJob job) {
    HashJob displaced;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stopping) return false;
        std::deque<HashJob>& mine = pool.waiting[client];
        if (pool.queued >= pool.maxQueued) {
            const auto most = std::max_element(
                pool.waiting.begin(), pool.waiting.end(),
                [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
            // Only from a client that keeps more waiting than this one would then have.
            if (most->second.size() < mine.size() + 2) {
                if (mine.empty()) pool.waiting.erase(client);
                return false;
            }
            displaced = std::move(most->second.back());
            most->second.pop_back();  // at least one stays, and with it the client's turn
            --pool.queued;
        }
        if (mine.empty()) pool.turns.push_back(client);
        mine.push_back(std::move(job));
        ++pool.queued;
    }
    pool.wake.notify_one();
    if (displaced.refuse) displaced.refuse();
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
