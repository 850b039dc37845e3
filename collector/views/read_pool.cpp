#include "read_pool.h"

namespace collector {

namespace {

void work(ReadPool& pool, const std::string& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(raw);
        raw = nullptr;
    }
    Database db(raw);
    if (db != nullptr) sqlite3_busy_timeout(db.get(), 5000);
    for (;;) {
        ReadJob job;
        {
            std::unique_lock<std::mutex> lock(pool.mutex);
            pool.wake.wait(lock, [&] { return pool.stopping || !pool.jobs.empty(); });
            if (pool.jobs.empty()) return;
            job = std::move(pool.jobs.front());
            pool.jobs.pop_front();
        }
        job(db.get());
    }
}

}  // namespace

ReadPool::~ReadPool() {
    stopReadPool(*this);
}

void startReadPool(ReadPool& pool, const std::string& dbPath, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) pool.threads.emplace_back(work, std::ref(pool), dbPath);
}

bool runRead(ReadPool& pool, ReadJob job) {
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stopping || pool.jobs.size() >= pool.maxQueued) return false;
        pool.jobs.push_back(std::move(job));
    }
    pool.wake.notify_one();
    return true;
}

void stopReadPool(ReadPool& pool) {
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
