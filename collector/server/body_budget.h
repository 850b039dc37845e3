// The bytes of request bodies all connections together may hold while they arrive: a body is
// read only once its size is taken from the budget, so that many unfinished bodies cannot
// take more memory than that however many connections carry them.
#pragma once

#include <atomic>
#include <cstddef>

namespace collector {

inline constexpr std::size_t kDefaultBodyBudget = 64 * 1024 * 1024;

struct BodyBudget {
    std::size_t limit = kDefaultBodyBudget;
    std::atomic<std::size_t> used{0};
};

// Takes bytes from the budget; false (taking nothing) when they do not fit.
inline bool takeBodyBytes(BodyBudget& budget, std::size_t bytes) {
    const std::size_t before = budget.used.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= budget.limit) return true;
    budget.used.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

inline void giveBodyBytes(BodyBudget& budget, std::size_t bytes) {
    budget.used.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace collector
