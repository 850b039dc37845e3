/*
 * Raises the process's descriptor limit and works out how many connections fit in it.
 */
#include "file_limit.h"

#include <sys/resource.h>

namespace collector {

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionCap(std::size_t fileLimit, std::size_t reserve, std::size_t wanted) {
    // Checked before subtracting, as the unsigned difference would wrap. A limit of 1024 with 100
    // reserved caps 2000 wanted at 924.
    if (fileLimit < reserve + kMinConnections) return 0;
    return wanted < fileLimit - reserve ? wanted : fileLimit - reserve;
}

}  // namespace collector
