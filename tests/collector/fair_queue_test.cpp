// The queue that hashes and login attempts wait in, without a server: clients in turn, and a
// full queue's place taken from the client with the most waiting.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fair_queue.h"

namespace {

struct Job {
    std::string name;
    std::function<void()> refuse;
};

TEST(FairQueue, ServesClientsInTurnAndGivesAFullQueuesPlaceToAClientWithFewerWaiting) {
    collector::FairQueue<Job> queue(4);
    std::vector<std::string> refused;
    const auto job = [&](const std::string& name) {
        return Job{name, [&refused, name] { refused.push_back(name); }};
    };
    const struct {
        const char* client;
        const char* name;
        bool placed;
    } pushes[] = {
        {"a", "a1", true},
        {"a", "a2", true},
        {"a", "a3", true},
        {"b", "b1", true},
        // Full: c has none waiting, a has three, so a's newest gives its place up.
        {"c", "c1", true},
        // Full: a has two, no more than b or c would then have: no place.
        {"b", "b2", false},
        {"c", "c2", false},
        // Nor for a itself.
        {"a", "a4", false},
    };
    for (const auto& p : pushes)
        EXPECT_EQ(collector::pushFair(queue, p.client, job(p.name)), p.placed) << p.name;
    EXPECT_EQ(refused, std::vector<std::string>{"a3"});
    // Work under way goes first, outside the count.
    ASSERT_TRUE(collector::pushFirst(queue, job("under way")));
    std::vector<std::string> served;
    for (int i = 0; i < 5; ++i) {
        Job next;
        ASSERT_TRUE(collector::takeFair(queue, next));
        served.push_back(next.name);
    }
    EXPECT_EQ(served, (std::vector<std::string>{"under way", "a1", "b1", "c1", "a2"}));
    // Once stopping nothing more is taken in; what is queued is still served.
    ASSERT_TRUE(collector::pushFair(queue, "d", job("d1")));
    std::vector<std::thread> none;
    collector::stopJobs(queue, none);
    EXPECT_FALSE(collector::pushFair(queue, "e", job("e1")));
    EXPECT_FALSE(collector::pushFirst(queue, job("late")));
    Job last;
    ASSERT_TRUE(collector::takeFair(queue, last));
    EXPECT_EQ(last.name, "d1");
    EXPECT_FALSE(collector::takeFair(queue, last));
}

}  // namespace
