// Streaming decoder for the public-address reply: the "ip" member of the first JSON value of
// the body, read piece by piece as the body arrives, without holding the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// Deepest nesting read, the reply's own object being level 1; a deeper body counts as invalid.
// Only the open containers' kinds are kept (one bit a level), so this bounds that to 128 KiB.
inline constexpr std::size_t kPublicIPMaxDepth = std::size_t{1} << 20;

// Longest "ip" text kept, in bytes once decoded. The address is not validated, so this cap is
// what keeps the decoder's memory bounded: a matching member with a longer string gives the
// empty text.
inline constexpr std::size_t kPublicIPMaxLength = 64 * 1024;

// What the next byte of the body may be.
enum class PublicIPStep : std::uint8_t {
    Value,         // a value, after optional white space
    FirstMember,   // after '{': a key or '}'
    Member,        // after ',' in an object: a key
    FirstElement,  // after '[': a value or ']'
    Colon,         // after a key
    AfterValue,    // ',' or the closing bracket of the innermost container
    String,        // inside a string
    Escape,        // after a backslash in a string
    Hex,           // inside the four digits of a \u escape
    Continuation,  // inside a multi-byte UTF-8 sequence in a string
    Literal,       // inside true, false or null
    Minus,         // after a number's '-'
    Zero,          // after a number's leading 0
    Integer,       // in a number's integer digits
    Point,         // after a number's '.'
    Fraction,      // in a number's fraction digits
    ExponentMark,  // after a number's 'e' or 'E'
    ExponentSign,  // after the exponent's sign
    Exponent,      // in the exponent's digits
    Done,          // the first value is complete: read nothing more
    Failed,        // invalid, or the result is already known to be empty: read nothing more
};

// Where the decoded bytes of the current string go.
enum class PublicIPString : std::uint8_t {
    SkippedValue,  // nowhere
    SkippedKey,    // nowhere: a key below the top level
    TopKey,        // the key matcher: a key of the reply's own object
    Kept,          // the address: the value of a member named "ip"
};

struct PublicIPDecoder {
    PublicIPStep step = PublicIPStep::Value;
    PublicIPString string = PublicIPString::SkippedValue;
    bool matching = false;       // the last top-level key was "ip" in some letter case
    std::uint8_t literal = 0;    // which of true, false, null is being read
    std::uint8_t literalAt = 0;  // how many of its letters have been read
    std::uint8_t keyLength = 0;  // decoded bytes of the current top-level key, counting to 3
    char keyStart[2] = {};       // its first two bytes
    std::uint8_t hexLeft = 0;    // digits still to come in a \u escape
    std::uint16_t hexValue = 0;
    std::uint16_t highSurrogate = 0;  // a \uD800..\uDBFF escape waiting for its low half, or 0
    std::uint8_t utf8Have = 0;        // bytes of a multi-byte sequence read so far
    std::uint8_t utf8Size = 0;        // its full length
    unsigned char utf8Low = 0, utf8High = 0;  // the range the next byte must lie in
    char utf8Bytes[4] = {};
    std::size_t depth = 0;              // open containers
    std::vector<std::uint64_t> arrays;  // one bit per open level: set for an array
    std::string ip;                     // the address text kept so far
};

// Feeds the next bytes of the body. Returns true while more input is wanted, false once the
// first JSON value is complete or the result is already known to be empty (stop reading then).
bool feedPublicIP(PublicIPDecoder& decoder, std::string_view chunk);

// The decoded address after the last feed (end of body, or feed returned false): the matching
// member's text, or "" on any failure or incomplete value.
std::string finishPublicIP(const PublicIPDecoder& decoder);

}  // namespace netcheck
