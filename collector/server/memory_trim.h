// Giving freed memory back to the system after a burst of connections.
#pragma once

#include <cstddef>

namespace collector {

// Whether the server has let go of enough connections since the last trim to be worth one: it
// has none open now after having had some, or it has fallen to half its peak and at least
// kTrimConnections below it. Under a steady load it never trims.
inline constexpr std::size_t kTrimConnections = 64;
bool shouldTrim(std::size_t peakOpen, std::size_t openNow);

// Returns the allocator's free memory to the system where the allocator keeps it (glibc);
// elsewhere does nothing.
void releaseFreeMemory();

}  // namespace collector
