// A connection's client, typed once where the connection is accepted (or where a trusted load
// balancer's PROXY header names it) and carried with the connection and each of its requests,
// so that nothing downstream formats or parses the address again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ip_text.h"

namespace collector {

struct Peer {
    std::optional<netcheck::IPAddress> address;  // none: the text is no address (or unknown)
    // What the service shows and stores: dotted IPv4 for an IPv4 or IPv4-mapped address,
    // RFC 5952 for IPv6, the text as given for anything else; empty when unknown.
    std::string text;
    std::string limitKey;  // what its limits count under (limitKey, peer_limits.h)
};

// From an address text (a socket's peer, a PROXY header's source), its limit key with the
// IPv6 prefix of ipv6PrefixBits.
Peer makePeer(std::string_view text, int ipv6PrefixBits);

}  // namespace collector
