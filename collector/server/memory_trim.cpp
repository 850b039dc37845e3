#include "memory_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace collector {

bool shouldTrim(std::size_t peakOpen, std::size_t openNow) {
    if (openNow >= peakOpen) return false;
    if (openNow == 0) return true;
    return peakOpen - openNow >= kTrimConnections && openNow <= peakOpen / 2;
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    // glibc keeps freed memory in its arenas for reuse; this hands the free pages of every arena
    // back. Other allocators return memory on their own.
    malloc_trim(0);
#endif
}

}  // namespace collector
