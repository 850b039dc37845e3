// The proxy exceptions of NO_PROXY / no_proxy, read the way people write them.
#pragma once

#include <string_view>

namespace netcheck {

// Whether the comma-separated exception list exempts host (as it stands in the URL, an IPv6
// literal in brackets or not) at port from the proxy. Entries are trimmed and compared without
// regard to letter case:
//   *                     every host
//   example.edu           that host and its subdomains
//   .example.edu          subdomains only (so is *.example.edu)
//   any of those :8443    only at that port
//   10.1.2.3, ::1, [::1]  that address (an IPv6 literal in any spelling), optionally :port
//   10.0.0.0/8, fd00::/8  hosts that are address literals inside the block
bool isProxyExempt(std::string_view list, std::string_view host, int port);

}  // namespace netcheck
