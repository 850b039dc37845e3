// The built-in settings. They are fixed when the program is built: serviceBaseURL and
// testDomain come from the CMake cache (NETCHECK_SERVICE_BASE_URL, NETCHECK_TEST_DOMAIN) through
// the generated settings.cpp; nothing is read at run time.
#pragma once

#include <string_view>

namespace netcheck {

// HTTPS base address of the collection service; may end in "/".
extern const std::string_view serviceBaseURL;
// The multi-carrier test domain resolved through the outbound interface's first name server.
extern const std::string_view testDomain;
// What the time limits of the HTTPS exchanges are multiplied by: 1. Only a test build that runs
// the agent under valgrind, many times slower on a busy machine, gives its executable more.
extern const long limitScale;
// UDP endpoint used only to let the kernel pick the outbound route; nothing is sent to it.
inline constexpr std::string_view outboundProbeTarget = "8.8.8.8:53";

}  // namespace netcheck
