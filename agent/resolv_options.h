// The resolver settings this program applies itself, read from the resolver configuration text.
#pragma once

#include <string_view>

namespace netcheck {

struct ResolverOptions {
    int timeoutSeconds = 5;      // "options timeout:N", 1..30
    int attempts = 2;            // "options attempts:N", 1..5
    bool singleRequest = false;  // "single-request" or "single-request-reopen": A, then AAAA
    bool trustAD = false;        // "trust-ad": queries carry the AD bit
};

// The "options" lines of a resolv.conf text; later settings override earlier ones. Values are
// clamped the way the BSD and glibc resolvers clamp them, so a wait is always bounded.
ResolverOptions parseResolverOptions(std::string_view resolvConf);

}  // namespace netcheck
