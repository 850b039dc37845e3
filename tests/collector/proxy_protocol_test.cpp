// The PROXY protocol reader over bytes: valid headers of both versions, what they name, and the
// refusals, each as a row of one table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/proxy_protocol.h"

namespace {

using collector::kMaxProxyHeaderBytes;
using collector::parseProxyHeader;
using collector::ProxyStatus;

// The length is given because the fifth byte is NUL; built from the literal alone, the string
// would end after four bytes.
const std::string kSignature("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// Two bytes, high one first, as version 2 headers carry lengths and ports: 50000 is 0xC350 and
// gives C3 50. Bits above the low 16 are lost, so value must not exceed 65535.
std::string be16(std::size_t value) {
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// A version 2 header: the signature, the version/command and family/transport bytes, the
// length of what follows, then that.
std::string v2(unsigned char versionCommand, unsigned char familyTransport,
               const std::string& payload) {
    // The stated length is the payload's real size, so a header built here is consistent in its
    // framing whatever its other fields say.
    return kSignature + static_cast<char>(versionCommand) + static_cast<char>(familyTransport) +
           be16(payload.size()) + payload;
}
// Lets the stated length differ from the payload, for headers that announce more than they bring.
std::string v2(unsigned char versionCommand, unsigned char familyTransport,
               const std::string& payload, std::size_t statedLength) {
    return kSignature + static_cast<char>(versionCommand) + static_cast<char>(familyTransport) +
           be16(statedLength) + payload;
}

// Takes ints so that values above 127 can be written plainly, and appends one char at a time so
// that zero bytes are kept.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// 203.0.113.9:50000 to 192.0.2.1:443.
const std::string kInet = bytes({203, 0, 113, 9, 192, 0, 2, 1}) + be16(50000) + be16(443);
// 2001:db8::9:50001 to 2001:db8::1:443.
const std::string kInet6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,
                                  0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                           be16(50001) + be16(443);
const std::string kMapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 4,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0,  2,   1}) +
                            be16(7) + be16(443);
// Each entry is a type byte, a two-byte length and that many bytes of value, here 5 + 6 = 11 bytes
// in all.
const std::string kTlvs = std::string("\x01", 1) + be16(2) + "h2" +                 // ALPN
                          std::string("\x04", 1) + be16(3) + std::string(3, '\0');  // NOOP

// What comes after a header on the wire: the TLS ClientHello's first bytes.
const std::string kAfter("\x16\x03\x01\x02\x00", 5);

// The longest form used here, 39 characters. Two of them after "PROXY UNKNOWN ", with two
// five-digit ports, make 14 + 39 + 1 + 39 + 12 + 2 = 107 bytes with the CRLF.
const std::string kFullV6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// One header and what parsing it must yield. Where relayed is false the header is still valid but
// names no client, so address is empty and port is 0.
struct Valid {
    const char* name;
    std::string header;
    int version;
    bool relayed;
    std::string address;
    std::uint16_t port;
};

// Shared by the two tests below, so a new row is checked both whole and cut short at each byte.
// Command 0x20 names no client whatever follows it, and 0x21 names one only for TCP over IPv4 or
// IPv6. The last row is 528 bytes: 16 fixed, 12 of addresses and ports, and a TLV of 3 + 497.
std::vector<Valid> validHeaders() {
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n", 1, true, "192.0.2.7", 56324},
        {"v1 TCP4 extremes", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n", 1, true,
         "255.255.255.255", 65535},
        {"v1 TCP6 written in capitals and shortened", "PROXY TCP6 2001:DB8::7 ::1 0 443\r\n", 1,
         true, "2001:db8::7", 0},
        {"v1 TCP6 longest", "PROXY TCP6 " + kFullV6 + " " + kFullV6 + " 65535 65535\r\n", 1, true,
         kFullV6, 65535},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, false, "", 0},
        {"v1 UNKNOWN with ignored fields, 107 bytes",
         "PROXY UNKNOWN " + kFullV6 + " " + kFullV6 + " 65535 65535\r\n", 1, false, "", 0},
        {"v2 PROXY TCP4", v2(0x21, 0x11, kInet), 2, true, "203.0.113.9", 50000},
        {"v2 PROXY TCP6", v2(0x21, 0x21, kInet6), 2, true, "2001:db8::9", 50001},
        {"v2 PROXY TCP6 of a mapped IPv4 client", v2(0x21, 0x21, kMapped), 2, true,
         "::ffff:198.51.100.4", 7},
        {"v2 PROXY TCP4 with TLVs skipped", v2(0x21, 0x11, kInet + kTlvs), 2, true, "203.0.113.9",
         50000},
        {"v2 LOCAL health check", v2(0x20, 0x00, ""), 2, false, "", 0},
        {"v2 LOCAL with an address block it ignores", v2(0x20, 0x11, kInet), 2, false, "", 0},
        {"v2 LOCAL with a family byte it ignores", v2(0x20, 0xFF, ""), 2, false, "", 0},
        {"v2 LOCAL with bytes that are no TLVs", v2(0x20, 0x11, kInet + "\x01"), 2, false, "", 0},
        {"v2 PROXY UNSPEC family", v2(0x21, 0x00, "anything"), 2, false, "", 0},
        {"v2 PROXY UNIX stream", v2(0x21, 0x31, std::string(216, 'u')), 2, false, "", 0},
        {"v2 PROXY UDP4", v2(0x21, 0x12, kInet), 2, false, "", 0},
        {"v2 PROXY TCP4 with UNSPEC transport", v2(0x21, 0x10, ""), 2, false, "", 0},
        {"v2 at the size cap",
         v2(0x21, 0x11, kInet + std::string("\x04", 1) + be16(497) + std::string(497, '\0')), 2,
         true, "203.0.113.9", 50000},
    };
}

TEST(ProxyProtocol, ValidHeadersNameTheirClientAndEndWhereTheyEnd) {
    for (const Valid& c : validHeaders()) {
        SCOPED_TRACE(c.name);
        // Bytes that follow on the connection are appended, so the parser has to find the header's
        // end by itself; length must not count them, or the caller would cut into the TLS stream.
        const auto header = parseProxyHeader(c.header + kAfter);
        ASSERT_EQ(header.status, ProxyStatus::Done) << header.reason;
        EXPECT_EQ(header.length, c.header.size());
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.relayed, c.relayed);
        // The address comes back in normal form: 2001:DB8::7 in lower case, while a mapped IPv4
        // address keeps its ::ffff: prefix.
        EXPECT_EQ(header.sourceAddress, c.address);
        EXPECT_EQ(header.sourcePort, c.port);
    }
}

// A header may come in pieces: every beginning of one asks for more, never refuses.
TEST(ProxyProtocol, EveryBeginningOfAValidHeaderAsksForMore) {
    for (const Valid& c : validHeaders()) {
        SCOPED_TRACE(c.name);
        // Starts at no bytes at all and stops one short of the whole header, where a version 1
        // header has its CR but still lacks the LF.
        for (std::size_t n = 0; n < c.header.size(); ++n) {
            const auto header = parseProxyHeader(c.header.substr(0, n));
            ASSERT_EQ(header.status, ProxyStatus::NeedMore) << n << " bytes: " << header.reason;
        }
    }
}

TEST(ProxyProtocol, RefusesWhatIsNotExactlyAHeader) {
    // 14 + 93 bytes. A header may be 107 bytes long with its CRLF, so at this point no further
    // byte could complete one and the answer must be a refusal, not a request for more.
    const std::string tooLongV1 = "PROXY UNKNOWN " + std::string(93, 'x');  // 107 bytes, no CRLF
    // Many rows sit one step past a limit: 215 bytes where UNIX addresses take 216, or a TLV that
    // states 4 bytes and has 3. The rows whose length is over the cap carry no payload, so they
    // must be refused on the stated length alone, before the rest arrives.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        // no signature
        {"an HTTP request", "GET / HTTP/1.1\r\n\r\n"},
        {"a TLS ClientHello", kAfter},
        {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n"},
        {"v2 signature with its last byte wrong", "\x0D\x0A\x0D\x0A" + std::string(1, '\0') +
                                                      "\x0D\x0A\x51\x55\x49\x54\x0B\x21\x11" +
                                                      be16(12) + kInet},
        // v1 framing
        {"v1 unknown protocol", "PROXY TCP5 192.0.2.7 198.51.100.1 1 2\r\n"},
        {"v1 two spaces", "PROXY  TCP4 192.0.2.7 198.51.100.1 1 2\r\n"},
        {"v1 ended by LF alone", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n"},
        {"v1 CR without LF", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\rX"},
        {"v1 a field missing", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n"},
        {"v1 a field too many", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n"},
        {"v1 trailing space", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 \r\n"},
        {"v1 UNKNOWN run into a word", "PROXY UNKNOWNX\r\n"},
        {"v1 107 bytes without CRLF", tooLongV1},
        {"v1 CRLF past 107 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
        // v1 addresses and ports out of range
        {"v1 octet over 255", "PROXY TCP4 256.0.2.7 198.51.100.1 1 2\r\n"},
        {"v1 leading zero in an octet", "PROXY TCP4 192.0.02.7 198.51.100.1 1 2\r\n"},
        {"v1 three octets", "PROXY TCP4 192.0.2 198.51.100.1 1 2\r\n"},
        {"v1 five octets", "PROXY TCP4 192.0.2.7.1 198.51.100.1 1 2\r\n"},
        {"v1 bad destination", "PROXY TCP4 192.0.2.7 198.51.100 1 2\r\n"},
        {"v1 TCP4 with an IPv6 address", "PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n"},
        {"v1 TCP6 with an IPv4 address", "PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n"},
        {"v1 IPv6 with too many groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n"},
        {"v1 port over 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n"},
        {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 080 2\r\n"},
        {"v1 negative port", "PROXY TCP4 192.0.2.7 198.51.100.1 -1 2\r\n"},
        {"v1 empty port", "PROXY TCP4 192.0.2.7 198.51.100.1  2\r\n"},
        {"v1 destination port over 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 1 99999\r\n"},
        // v2 fields
        {"v2 version 1", v2(0x11, 0x11, kInet)},
        {"v2 version 3", v2(0x31, 0x11, kInet)},
        {"v2 command 2", v2(0x22, 0x11, kInet)},
        {"v2 family 4", v2(0x21, 0x41, kInet)},
        {"v2 transport 3", v2(0x21, 0x13, kInet)},
        // v2 lengths
        {"v2 length over the cap", v2(0x21, 0x11, "", kMaxProxyHeaderBytes - 16 + 1)},
        {"v2 length 65535", v2(0x21, 0x11, "", 65535)},
        {"v2 length shorter than IPv4 addresses", v2(0x21, 0x11, kInet.substr(0, 8))},
        {"v2 length shorter than IPv6 addresses", v2(0x21, 0x21, kInet)},
        {"v2 length shorter than UNIX addresses", v2(0x21, 0x31, std::string(215, 'u'))},
        {"v2 truncated TLV header", v2(0x21, 0x11, kInet + std::string("\x04\x00", 2))},
        {"v2 TLV running past the header",
         v2(0x21, 0x11, kInet + std::string("\x04", 1) + be16(4) + "abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is appended here, so the refusal has to follow from the row's own bytes;
        // NeedMore would leave a connection waiting for a header that can never become valid.
        const auto header = parseProxyHeader(c.bytes);
        EXPECT_EQ(header.status, ProxyStatus::Invalid);
        EXPECT_FALSE(header.reason.empty());
        // A refused header must not claim a client, even when its addresses could be read.
        EXPECT_FALSE(header.relayed);
    }
}

}  // namespace
