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
    int attempts = 2;       // how often each query is sent, at most (see aresLookup)
    bool setADBit = false;  // mark queries "authentic data understood"
};

struct AresLookupResult {
    int status = 0;  // an ARES_* code
    // Each family's answers in the library's order (RFC 6724), IPv4 before IPv6.
    std::vector<IPAddress> answers;
};

// Names in the hosts file are answered from it without a query; otherwise the queries (RD set,
// EDNS(0) with a 1232-byte payload) go over UDP to port 53 of `server`, whatever the
// configuration lists. `domain` is asked as it is: the caller applies ndots and the search list,
// and the library's own reading of them (which also takes LOCALDOMAIN and RES_OPTIONS from the
// environment) is overridden.
// A and AAAA are asked side by side, each up to `attempts` times: again after a time-out,
// SERVFAIL, REFUSED or a refused connection, never after a reply that answers it (addresses,
// no such record, no such name). Every attempt has its own socket and query IDs and waits up to
// `timeoutMs`. A truncated reply is accepted as it is.
AresLookupResult aresLookup(std::string_view domain, const IPAddress& server,
                            const AresLookupSettings& settings);

// A and AAAA outcomes as one: any address is a success; otherwise the IPv4 failure, unless it
// was only "no such record", in which case the IPv6 outcome.
AresLookupResult mergeFamilies(const AresLookupResult& v4, const AresLookupResult& v6);

}  // namespace netcheck
