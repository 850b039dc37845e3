// The bounded queue of work that the page readers and the staff sessions' thread each take
// from: callers add jobs from the I/O threads, the pool's own threads take them in order, and a
// stop lets the threads finish what is queued. (Work any client can ask for at will waits in a
// fair_queue.h instead.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace collector {

template <class Job>
struct JobQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::size_t maxQueued;

    explicit JobQueue(std::size_t max) : maxQueued(max) {}
};

// False when the queue is stopping or already holds maxQueued jobs (the caller answers 503).
// beyondCap: a job that continues work the queue already took (the next block of a reply being
// sent), refused only when stopping.
template <class Job>
bool pushJob(JobQueue<Job>& queue, Job job, bool beyondCap = false) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.stopping || (!beyondCap && queue.jobs.size() >= queue.maxQueued)) return false;
        queue.jobs.push_back(std::move(job));
    }
    queue.wake.notify_one();
    return true;
}

// Waits for the next job; false once the queue is stopping and empty.
template <class Job>
bool takeJob(JobQueue<Job>& queue, Job& out) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.wake.wait(lock, [&] { return queue.stopping || !queue.jobs.empty(); });
    if (queue.jobs.empty()) return false;
    out = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    return true;
}

// Refuses new jobs, lets the threads run what is queued and joins them: a JobQueue, or any
// queue with the same mutex, stopping flag and wake condition (fair_queue.h).
template <class Queue>
void stopJobs(Queue& queue, std::vector<std::thread>& threads) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.stopping = true;
    }
    queue.wake.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

}  // namespace collector
