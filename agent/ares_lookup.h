// One address lookup through one chosen name server with c-ares, on a fresh channel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ip_text.h"

namespace netcheck {

struct AresLookupSettings {
    int family = 0;         // AF_UNSPEC (A and AAAA together), AF_INET or AF_INET6
    int timeoutMs = 5000;   // how long each query waits for its reply
    int attempts = 2;       // how often each query is sent before it counts as timed out
    bool setADBit = false;  // mark queries "authentic data understood"
    int ndots = 1;          // fewer dots than this: the search list is tried first
    std::vector<std::string> searchDomains;  // empty: the name is asked as it is
};

struct AresLookupResult {
    int status = 0;                  // an ARES_* code
    std::vector<IPAddress> answers;  // in the library's order (RFC 6724)
};

// Names in the hosts file are answered from it without a query; otherwise the queries (RD set,
// EDNS(0) with a 1232-byte payload) go over UDP to port 53 of `server`, whatever the
// configuration lists. ndots and the search list are the caller's; the library's own reading of
// them (which also takes LOCALDOMAIN and RES_OPTIONS from the environment) is overridden.
// A truncated reply is accepted as it is; SERVFAIL and REFUSED come back as such.
AresLookupResult aresLookup(std::string_view domain, const IPAddress& server,
                            const AresLookupSettings& settings);

}  // namespace netcheck
