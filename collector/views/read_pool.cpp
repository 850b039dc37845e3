#include "read_pool.h"

#include "thread_name.h"

namespace collector {

namespace {

// The running job's time limit, checked by SQLite's progress handler every few thousand
// virtual machine steps of any query on the thread's connection.
struct JobClock {
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;
    bool expired = false;
};

thread_local JobClock* currentClock = nullptr;

constexpr int kProgressSteps = 4000;

int onProgress(void* context) noexcept {
    auto* clock = static_cast<JobClock*>(context);
    if (!clock->armed || std::chrono::steady_clock::now() < clock->deadline) return 0;
    clock->expired = true;
    return 1;  // interrupts the query
}

void work(ReadPool& pool, const std::string& path) {
    netcheck::nameThisThread("reader");
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(raw);
        raw = nullptr;
    }
    Database db(raw);
    JobClock clock;
    currentClock = &clock;
    if (db != nullptr) {
        sqlite3_busy_timeout(db.get(), 5000);
        sqlite3_progress_handler(db.get(), kProgressSteps, onProgress, &clock);
    }
    for (ReadJob job; takeJob(pool.queue, job);) {
        clock.expired = false;
        clock.armed = pool.timeLimit.count() > 0;
        clock.deadline = std::chrono::steady_clock::now() + pool.timeLimit;
        job(db.get());
        clock.armed = false;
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
    return pushJob(pool.queue, std::move(job));
}

bool runReadFollowUp(ReadPool& pool, ReadJob job) {
    return pushJob(pool.queue, std::move(job), true);
}

bool readTimedOut() {
    return currentClock != nullptr && currentClock->expired;
}

void stopReadPool(ReadPool& pool) {
    stopJobs(pool.queue, pool.threads);
}

}  // namespace collector
