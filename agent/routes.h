// The IPv4 routing table as the system's own netstat prints it.
#pragma once

#include <string>

namespace netcheck {

// `netstat -rn -f inet` output unchanged, or "无法获取路由表" when it cannot be run or fails.
std::string getRoutes();

}  // namespace netcheck
