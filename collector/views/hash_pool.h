// The threads that hash login passwords, apart from the page readers: a flood of logins then
// costs at most these threads' share of the CPU and never queues in front of a page.
//
// The queue is shared out by client (limitKey): clients are served in turn, one login each, and
// when the queue is full a client with fewer logins waiting takes the place of the newest one
// of the client with the most, which is refused (503). So logins from many addresses at once
// cannot crowd out a staff member's: a login gets in while fewer clients than places wait, and
// waits for one turn of them. Past that, a login is answered 503 at once rather than waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace collector {

struct HashJob {
    std::function<void()> run;
    std::function<void()> refuse;  // when it gives its place up (called outside the pool's lock)
};

struct HashPool {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::size_t maxQueued = 16;
    std::size_t queued = 0;
    std::unordered_map<std::string, std::deque<HashJob>> waiting;  // by client
    std::deque<std::string> turns;  // the clients with logins waiting, the next served first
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
