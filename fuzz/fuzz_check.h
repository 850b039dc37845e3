// A failed property in a fuzz target: say which one, then abort so that libFuzzer keeps the
// input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace netcheck::fuzz {

inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
}

}  // namespace netcheck::fuzz
