// The IPv4 routing table as the system's own netstat prints it.
#pragma once

#include <cstddef>
#include <string>

namespace netcheck {

// The most of the command's output that is collected: far above any real table (1 500 routes
// take about 100 KiB), so a command that writes without end cannot grow the run's memory.
inline constexpr std::size_t kMaxRoutesBytes = std::size_t{4} << 20;

// `netstat -rn -f inet` output unchanged, or "无法获取路由表" when it cannot be run, fails or
// writes more than kMaxRoutesBytes (the command is then ended). Never throws.
std::string getRoutes();

}  // namespace netcheck
