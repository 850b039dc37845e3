// The descriptor limit: every connection holds one, so the soft limit is raised to the hard one.
#pragma once

#include <cstddef>

namespace collector {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the limit now in force.
std::size_t raiseOpenFileLimit();

}  // namespace collector
