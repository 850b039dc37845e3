// The PROXY protocol header (versions 1 and 2) that a TCP load balancer sends at the start of a
// connection to name the client it relays. A pure function over the bytes read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

// The longest version 1 line, CRLF included ("PROXY UNKNOWN" with two full IPv6 addresses).
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
// Version 2: the 16 fixed bytes and at most this many bytes after it (the address block,
// 216 bytes for AF_UNIX, and a few TLVs). A longer one is refused rather than buffered.
inline constexpr std::size_t kMaxProxyV2Payload = 512;
inline constexpr std::size_t kMaxProxyHeaderBytes = 16 + kMaxProxyV2Payload;

enum class ProxyStatus {
    NeedMore,  // the bytes so far are the beginning of a header that may still be valid
    Invalid,   // not a header, or a malformed one: the connection is closed
    Done,      // a whole header; length says how many bytes it took
};

struct ProxyHeader {
    ProxyStatus status = ProxyStatus::NeedMore;
    std::size_t length = 0;  // bytes of the header, when Done
    int version = 0;         // 1 or 2, once known
    // Whether the header names the relayed client (v1 TCP4/TCP6, v2 PROXY over TCP on IPv4 or
    // IPv6). Otherwise (v1 UNKNOWN, v2 LOCAL such as a health check, v2 UNSPEC, UNIX or UDP)
    // the connection's own peer, the balancer, is the client.
    bool relayed = false;
    std::string sourceAddress;  // when relayed: the client's address as inet_ntop writes it
    std::uint16_t sourcePort = 0;
    std::string reason;  // when Invalid: why, for the log
};

// Reads the header at the start of bytes. With NeedMore, call again once more bytes came;
// no header is longer than kMaxProxyHeaderBytes, so a caller never needs to buffer more.
ProxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace collector
