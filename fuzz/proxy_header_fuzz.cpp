// The PROXY protocol reader (parseProxyHeader) over any bytes a balancer, or someone posing as
// one, could send first. Properties:
// - it never asks for more than kMaxProxyHeaderBytes, so a connection's buffer is bounded;
// - a whole header ends within the bytes given and within the version's limit (a version 1
//   line in CRLF), and its reading depends on its own bytes alone: the same header alone, or
//   followed by more, reads the same;
// - a refusal says why, and more bytes never turn it into a header;
// - a named client is an address in the text inet_ntop writes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "proxy_protocol.h"

namespace {

using collector::ProxyHeader;
using collector::ProxyStatus;
using netcheck::fuzz::require;

bool same(const ProxyHeader& a, const ProxyHeader& b) {
    return a.status == b.status && a.length == b.length && a.version == b.version &&
           a.relayed == b.relayed && a.sourceAddress == b.sourceAddress &&
           a.sourcePort == b.sourcePort;
}

bool isAddressText(const std::string& text) {
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return true;
    return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ProxyHeader header = collector::parseProxyHeader(bytes);
    const ProxyHeader longer = collector::parseProxyHeader(bytes + std::string("\r\n\0x", 4));
    switch (header.status) {
        case ProxyStatus::NeedMore:
            require(size < collector::kMaxProxyHeaderBytes, "never asks for more than the cap");
            break;
        case ProxyStatus::Invalid:
            require(!header.reason.empty(), "a refusal says why");
            require(longer.status == ProxyStatus::Invalid, "more bytes never mend a refusal");
            break;
        case ProxyStatus::Done: {
            require(header.length > 0 && header.length <= size, "a header ends within its bytes");
            require(header.length <= collector::kMaxProxyHeaderBytes, "a header is within the cap");
            if (header.version == 1) {
                require(header.length <= collector::kMaxProxyV1Bytes, "a line is at most 107");
                require(bytes.compare(header.length - 2, 2, "\r\n") == 0, "a line ends in CRLF");
            } else {
                require(header.version == 2, "a header has a version");
            }
            require(same(collector::parseProxyHeader(bytes.substr(0, header.length)), header),
                    "a header reads the same alone");
            require(same(longer, header), "a header reads the same with more after it");
            require(header.relayed == !header.sourceAddress.empty(),
                    "a relayed header names an address, and only one does");
            if (header.relayed) {
                require(isAddressText(header.sourceAddress), "the client is an address");
            }
            break;
        }
    }
    return 0;
}
