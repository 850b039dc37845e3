// A bounded queue of work shared out by client, for the work any client can ask for at will
// (password hashes, login attempts): clients are served in turn, one job each, and when the
// queue is full a client with fewer jobs waiting takes the place of the newest job of the
// client with the most, which is refused. So many clients at once cannot crowd out another:
// a job gets in while fewer clients than places wait, and waits for one turn of them.
// Jobs that continue work already under way go first, outside the count, and are never refused
// but when stopping.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "job_queue.h"

namespace collector {

// Job has a member refuse (a callable that may be empty): called, outside the queue's lock,
// when the job gives its place up.
template <class Job>
struct FairQueue {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::size_t maxQueued;
    std::size_t queued = 0;                                    // in waiting
    std::unordered_map<std::string, std::deque<Job>> waiting;  // by client
    std::deque<std::string> turns;  // the clients with jobs waiting, the next served first
    std::deque<Job> firsts;         // work under way, before any client's

    explicit FairQueue(std::size_t max) : maxQueued(max) {}
};

// Queues client's job; false when there is no place for it (the caller answers 503) or the
// queue is stopping. May refuse another client's job, which gave its place up.
template <class Job>
bool pushFair(FairQueue<Job>& queue, const std::string& client, Job job) {
    Job displaced;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.stopping) return false;
        std::deque<Job>& mine = queue.waiting[client];
        if (queue.queued >= queue.maxQueued) {
            const auto most = std::max_element(
                queue.waiting.begin(), queue.waiting.end(),
                [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
            // Only from a client that keeps more waiting than this one would then have.
            if (most->second.size() < mine.size() + 2) {
                if (mine.empty()) queue.waiting.erase(client);
                return false;
            }
            displaced = std::move(most->second.back());
            most->second.pop_back();  // at least one stays, and with it the client's turn
            --queue.queued;
        }
        if (mine.empty()) queue.turns.push_back(client);
        mine.push_back(std::move(job));
        ++queue.queued;
    }
    queue.wake.notify_one();
    if (displaced.refuse) displaced.refuse();
    return true;
}

// Queues work under way ahead of every client's; false only when stopping.
template <class Job>
bool pushFirst(FairQueue<Job>& queue, Job job) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.stopping) return false;
        queue.firsts.push_back(std::move(job));
    }
    queue.wake.notify_one();
    return true;
}

// Waits for the next job: work under way first, then the next client in turn gives its
// oldest. False once the queue is stopping and empty.
template <class Job>
bool takeFair(FairQueue<Job>& queue, Job& out) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.wake.wait(lock,
                    [&] { return queue.stopping || queue.queued > 0 || !queue.firsts.empty(); });
    if (!queue.firsts.empty()) {
        out = std::move(queue.firsts.front());
        queue.firsts.pop_front();
        return true;
    }
    if (queue.queued == 0) return false;
    std::string client = std::move(queue.turns.front());
    queue.turns.pop_front();
    const auto mine = queue.waiting.find(client);
    out = std::move(mine->second.front());
    mine->second.pop_front();
    --queue.queued;
    if (mine->second.empty()) {
        queue.waiting.erase(mine);
    } else {
        queue.turns.push_back(std::move(client));
    }
    return true;
}

}  // namespace collector
