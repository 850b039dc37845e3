// The descriptor limit: every connection holds one, so the soft limit is raised to the hard one
// and the connection caps are fitted inside it.
#pragma once

#include <cstddef>

namespace collector {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the limit now in force.
std::size_t raiseOpenFileLimit();

// Below this many connections the collector would serve too few agents to be of use.
inline constexpr std::size_t kMinConnections = 16;

// The connections allowed in all under a limit of fileLimit descriptors, reserve of them kept
// for everything else: wanted, or fewer when the limit does not leave room for it; 0 when it
// leaves fewer than kMinConnections.
std::size_t connectionCap(std::size_t fileLimit, std::size_t reserve, std::size_t wanted);

}  // namespace collector
