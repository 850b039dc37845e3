// Labels a test-domain answer with the Chinese network carrier it belongs to.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// One of "移动", "电信", "联通", "教育网", "未知". Never fails.
std::string getIPISP(std::string_view addressText);

}  // namespace netcheck
