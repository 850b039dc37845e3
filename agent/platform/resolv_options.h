// The resolver settings this program applies itself, read from the resolver configuration text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The resolver configuration file, read by the inventory and by both resolvers.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

struct ResolverOptions {
    int timeoutSeconds = 5;      // "options timeout:N", 1..30
    int attempts = 2;            // "options attempts:N", 1..5
    bool singleRequest = false;  // "single-request" or "single-request-reopen": A, then AAAA
    bool trustAD = false;        // "trust-ad": queries carry the AD bit
    int ndots = 1;               // "options ndots:N", 0..15
    // The last "search" or "domain" line's domains; hasSearch tells whether there was one.
    bool hasSearch = false;
    std::vector<std::string> search;
};

// The "options", "search" and "domain" lines of a resolv.conf text; later settings override
// earlier ones. Values are clamped the way the BSD and glibc resolvers clamp them, so a wait is
// always bounded.
ResolverOptions parseResolverOptions(std::string_view resolvConf);

}  // namespace netcheck
