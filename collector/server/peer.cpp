/*
 * Turns address text into a Peer; the limit key is taken from the raw text, not the formatted one.
 */
#include "peer.h"

#include "peer_limits.h"

namespace collector {

Peer makePeer(std::string_view text, int ipv6PrefixBits) {
    Peer peer;
    peer.address = netcheck::parseIP(text);
    peer.text = peer.address ? netcheck::formatIP(*peer.address) : std::string(text);
    peer.limitKey = limitKey(text, ipv6PrefixBits);
    return peer;
}

}  // namespace collector
