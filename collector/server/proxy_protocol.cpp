// Hand-written: no library packaged for Debian 12 reads the PROXY protocol (load balancers and
// servers each carry their own reader), and the format is small and fixed. The rules follow the
// protocol's published text: anything that does not match exactly is refused, since a header
// that is read wrong would put a false client address on everything the connection does.
#include "proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace collector {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<unsigned char, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2FixedBytes = 16;

ProxyHeader invalid(int version, std::string reason) {
    ProxyHeader header;
    header.status = ProxyStatus::Invalid;
    header.version = version;
    header.reason = std::move(reason);
    return header;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number from 0 to limit, without leading zeros.
bool parseDecimal(std::string_view text, unsigned limit, unsigned& value) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned v = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > limit) return false;
    value = v;
    return true;
}

// Four decimal numbers 0..255 joined by single dots, without leading zeros (which some
// readers take for octal).
bool parseDottedQuad(std::string_view text, in_addr& out) {
    std::array<unsigned char, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        unsigned octet = 0;
        if (!parseDecimal(text.substr(0, dot), 255, octet)) return false;
        bytes[i] = static_cast<unsigned char>(octet);
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    std::memcpy(&out, bytes.data(), 4);
    return true;
}

bool parseV1Address(std::string_view text, bool v6, std::string& canonical) {
    std::array<char, INET6_ADDRSTRLEN> printed{};
    if (!v6) {
        in_addr a{};
        if (!parseDottedQuad(text, a)) return false;
        canonical = inet_ntop(AF_INET, &a, printed.data(), printed.size());
        return true;
    }
    if (text.empty() || text.size() >= printed.size()) return false;
    const std::string copy(text);
    in6_addr a{};
    if (inet_pton(AF_INET6, copy.c_str(), &a) != 1) return false;
    canonical = inet_ntop(AF_INET6, &a, printed.data(), printed.size());
    return true;
}

// Splits off the text up to the next single space.
bool nextField(std::string_view& rest, std::string_view& field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return true;
}

// "PROXY TCP4|TCP6 SRC DST SPORT DPORT\r\n" or "PROXY UNKNOWN[ anything]\r\n".
ProxyHeader parseV1(std::string_view bytes) {
    const std::size_t window = std::min(bytes.size(), kMaxProxyV1Bytes);
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0; i < window; ++i) {
        if (bytes[i] == '\n') return invalid(1, "line ends in LF without CR");
        if (bytes[i] != '\r') continue;
        if (i + 1 == bytes.size()) break;  // the LF may be on its way
        if (i + 1 >= kMaxProxyV1Bytes) return invalid(1, "line over 107 bytes");
        if (bytes[i + 1] != '\n') return invalid(1, "CR without LF");
        end = i;
        break;
    }
    if (end == std::string_view::npos) {
        if (bytes.size() >= kMaxProxyV1Bytes) return invalid(1, "line over 107 bytes");
        ProxyHeader more;
        more.version = 1;
        return more;
    }
    ProxyHeader header;
    header.version = 1;
    std::string_view rest = bytes.substr(kV1Prefix.size(), end - kV1Prefix.size());
    if (rest == "UNKNOWN" || rest.substr(0, 8) == "UNKNOWN ") {
        header.status = ProxyStatus::Done;
        header.length = end + 2;
        return header;
    }
    std::string_view protocol, source, destination, sourcePort;
    if (!nextField(rest, protocol)) return invalid(1, "no protocol");
    const bool v6 = protocol == "TCP6";
    if (!v6 && protocol != "TCP4") return invalid(1, "protocol is not TCP4, TCP6 or UNKNOWN");
    if (!nextField(rest, source) || !nextField(rest, destination) || !nextField(rest, sourcePort)) {
        return invalid(1, "too few fields");
    }
    std::string canonical, ignored;
    if (!parseV1Address(source, v6, canonical)) return invalid(1, "bad source address");
    if (!parseV1Address(destination, v6, ignored)) return invalid(1, "bad destination address");
    unsigned port = 0, destinationPort = 0;
    if (!parseDecimal(sourcePort, 65535, port)) return invalid(1, "bad source port");
    if (!parseDecimal(rest, 65535, destinationPort)) return invalid(1, "bad destination port");
    header.status = ProxyStatus::Done;
    header.length = end + 2;
    header.relayed = true;
    header.sourceAddress = std::move(canonical);
    header.sourcePort = static_cast<std::uint16_t>(port);
    return header;
}

unsigned byteAt(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

unsigned uint16At(std::string_view bytes, std::size_t i) {
    return byteAt(bytes, i) << 8 | byteAt(bytes, i + 1);
}

// The fixed 16 bytes (signature, version and command, family and transport, length), then the
// address block and TLVs.
ProxyHeader parseV2(std::string_view bytes) {
    if (bytes.size() < kV2FixedBytes) {
        ProxyHeader more;
        more.version = 2;
        return more;
    }
    const unsigned versionCommand = byteAt(bytes, 12);
    if (versionCommand >> 4 != 2) return invalid(2, "version is not 2");
    const unsigned command = versionCommand & 0xF;
    if (command > 1) return invalid(2, "command is neither LOCAL nor PROXY");
    const unsigned family = byteAt(bytes, 13) >> 4;
    const unsigned transport = byteAt(bytes, 13) & 0xF;
    // LOCAL ignores the family byte altogether.
    if (command == 1 && family > 3) return invalid(2, "unknown address family");
    if (command == 1 && transport > 2) return invalid(2, "unknown transport");
    const std::size_t payload = uint16At(bytes, 14);
    if (payload > kMaxProxyV2Payload) return invalid(2, "header over the size accepted");
    if (bytes.size() < kV2FixedBytes + payload) {
        ProxyHeader more;
        more.version = 2;
        return more;
    }
    ProxyHeader header;
    header.version = 2;
    header.status = ProxyStatus::Done;
    header.length = kV2FixedBytes + payload;
    // LOCAL (the balancer's own connection, e.g. a health check) and the UNSPEC family or
    // transport carry no address to use: the whole block is skipped, whatever it holds.
    if (command == 0 || family == 0 || transport == 0) return header;
    constexpr std::size_t kAddressBytes[] = {0, 12, 36, 216};
    const std::size_t block = kAddressBytes[family];
    if (payload < block) return invalid(2, "length shorter than the address block");
    // TLVs after the address are skipped, but their framing must fit the header exactly.
    for (std::size_t at = kV2FixedBytes + block; at < header.length;) {
        if (header.length - at < 3) return invalid(2, "truncated TLV");
        const std::size_t value = uint16At(bytes, at + 1);
        if (header.length - at - 3 < value) return invalid(2, "TLV runs past the header");
        at += 3 + value;
    }
    // A UNIX socket's path or a UDP address says nothing about this TCP connection's client.
    if (transport == 2 || family == 3) return header;
    std::array<char, INET6_ADDRSTRLEN> printed{};
    const char* source = bytes.data() + kV2FixedBytes;
    const std::size_t portAt = kV2FixedBytes + (family == 1 ? 8 : 32);
    if (family == 1) {
        in_addr a{};
        std::memcpy(&a, source, 4);
        header.sourceAddress = inet_ntop(AF_INET, &a, printed.data(), printed.size());
    } else {
        in6_addr a{};
        std::memcpy(&a, source, 16);
        header.sourceAddress = inet_ntop(AF_INET6, &a, printed.data(), printed.size());
    }
    header.sourcePort = static_cast<std::uint16_t>(uint16At(bytes, portAt));
    header.relayed = true;
    return header;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
    const std::string_view signature(reinterpret_cast<const char*>(kV2Signature.data()),
                                     kV2Signature.size());
    const std::size_t v1 = std::min(bytes.size(), kV1Prefix.size());
    const std::size_t v2 = std::min(bytes.size(), signature.size());
    if (bytes.substr(0, v1) == kV1Prefix.substr(0, v1) && v1 > 0) {
        if (bytes.size() < kV1Prefix.size()) return ProxyHeader{};
        return parseV1(bytes);
    }
    if (bytes.substr(0, v2) == signature.substr(0, v2) && v2 > 0) {
        if (bytes.size() < signature.size()) return ProxyHeader{};
        return parseV2(bytes);
    }
    if (bytes.empty()) return ProxyHeader{};
    return invalid(0, "no PROXY protocol signature");
}

}  // namespace collector
