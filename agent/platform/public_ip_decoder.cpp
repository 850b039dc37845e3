// Written by hand rather than on nlohmann-json: that parser refuses valid JSON a reply may hold
// (numbers beyond a double such as 1e400 or a 400-digit integer, lone surrogate escapes such as
// "\ud800") and holds every string and number it reads, where this decoder keeps nothing but
// the address and one bit per open container, whatever the size of the members it skips.
//
// It reads RFC 8259 JSON one byte at a time. Inside strings an escape for a lone surrogate and
// each byte that is not part of a valid UTF-8 sequence decode to U+FFFD, as toValidUTF8 reads
// raw text; outside strings such a byte is a syntax error.
#include "public_ip_decoder.h"

#include "text.h"

namespace netcheck {

namespace {

using Step = PublicIPStep;
using Role = PublicIPString;

constexpr std::string_view kLiterals[] = {"true", "false", "null"};
constexpr std::uint8_t kNull = 2;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool finished(const PublicIPDecoder& d) {
    return d.step == Step::Done || d.step == Step::Failed;
}

// Sends decoded string bytes where the current string's role says. False once the kept
// address would grow past its cap, which fails the decoder.
bool emit(PublicIPDecoder& d, std::string_view bytes) {
    switch (d.string) {
        case Role::SkippedValue:
        case Role::SkippedKey:
            break;
        case Role::TopKey:
            for (char c : bytes) {
                if (d.keyLength < 2) d.keyStart[d.keyLength] = c;
                if (d.keyLength < 3) ++d.keyLength;
            }
            break;
        case Role::Kept:
            if (bytes.size() > kPublicIPMaxLength - d.ip.size()) {
                d.step = Step::Failed;
                return false;
            }
            d.ip.append(bytes);
            break;
    }
    return true;
}

bool emitCodePoint(PublicIPDecoder& d, char32_t cp) {
    char out[4];
    std::size_t n;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    return emit(d, std::string_view(out, n));
}

// A high surrogate escape not followed by its low half stands for U+FFFD.
bool flushHighSurrogate(PublicIPDecoder& d) {
    if (d.highSurrogate == 0) return true;
    d.highSurrogate = 0;
    return emit(d, kReplacement);
}

bool isArray(const PublicIPDecoder& d, std::size_t level) {
    return (d.arrays[(level - 1) / 64] >> ((level - 1) % 64)) & 1u;
}

void open(PublicIPDecoder& d, bool array, Step next) {
    if (d.depth == kPublicIPMaxDepth) {
        d.step = Step::Failed;
        return;
    }
    ++d.depth;
    std::size_t word = (d.depth - 1) / 64;
    std::uint64_t bit = std::uint64_t{1} << ((d.depth - 1) % 64);
    if (word >= d.arrays.size()) d.arrays.push_back(0);
    d.arrays[word] = array ? d.arrays[word] | bit : d.arrays[word] & ~bit;
    d.step = next;
}

void close(PublicIPDecoder& d, unsigned char c) {
    if (isArray(d, d.depth) != (c == ']')) {
        d.step = Step::Failed;
        return;
    }
    --d.depth;
    d.step = d.depth == 0 ? Step::Done : Step::AfterValue;
}

void valueDone(PublicIPDecoder& d) {
    d.step = d.depth == 0 ? Step::Done : Step::AfterValue;
}

void startString(PublicIPDecoder& d, Role role) {
    d.string = role;
    d.keyLength = 0;
    d.highSurrogate = 0;
    if (role == Role::Kept) d.ip.clear();  // the last matching member wins
    d.step = Step::String;
}

void startLiteral(PublicIPDecoder& d, std::uint8_t which) {
    d.literal = which;
    d.literalAt = 1;
    d.step = Step::Literal;
}

void startValue(PublicIPDecoder& d, unsigned char c) {
    if (c == 'n') return startLiteral(d, kNull);  // null is allowed everywhere and sets nothing
    // Any first value but an object or null, and any matching member that holds neither a
    // string nor null, gives the empty text whatever follows: stop at once.
    if (d.depth == 0 && c != '{') {
        d.step = Step::Failed;
        return;
    }
    if (d.depth == 1 && d.matching) {
        if (c == '"') return startString(d, Role::Kept);
        d.step = Step::Failed;
        return;
    }
    switch (c) {
        case '{':
            return open(d, false, Step::FirstMember);
        case '[':
            return open(d, true, Step::FirstElement);
        case '"':
            return startString(d, Role::SkippedValue);
        case 't':
            return startLiteral(d, 0);
        case 'f':
            return startLiteral(d, 1);
        case '-':
            d.step = Step::Minus;
            return;
        case '0':
            d.step = Step::Zero;
            return;
        default:
            d.step = isDigit(c) ? Step::Integer : Step::Failed;
    }
}

void startKey(PublicIPDecoder& d, unsigned char c) {
    if (c != '"') {
        d.step = Step::Failed;
        return;
    }
    startString(d, d.depth == 1 ? Role::TopKey : Role::SkippedKey);
}

void endString(PublicIPDecoder& d) {
    if (!flushHighSurrogate(d)) return;
    switch (d.string) {
        case Role::TopKey:
            d.matching =
                d.keyLength == 2 && equalsIgnoreCase(std::string_view(d.keyStart, 2), "ip");
            d.step = Step::Colon;
            break;
        case Role::SkippedKey:
            d.step = Step::Colon;
            break;
        case Role::SkippedValue:
        case Role::Kept:
            d.step = Step::AfterValue;
            break;
    }
}

// A raw byte of 0x80 or above in a string: the start of a UTF-8 sequence, or U+FFFD.
void startSequence(PublicIPDecoder& d, unsigned char c) {
    const UTF8Lead lead = utf8Lead(c);
    if (lead.length == 0) {
        emit(d, kReplacement);
        return;
    }
    d.utf8Bytes[0] = static_cast<char>(c);
    d.utf8Have = 1;
    d.utf8Size = lead.length;
    d.utf8Low = lead.secondLow;
    d.utf8High = lead.secondHigh;
    d.step = Step::Continuation;
}

// The next sequence byte. A byte outside the range ends the sequence short: each byte read so
// far becomes U+FFFD (none of them can start a sequence) and this byte is read afresh.
bool continueSequence(PublicIPDecoder& d, unsigned char c) {
    d.step = Step::String;
    if (c < d.utf8Low || c > d.utf8High) {
        for (std::uint8_t k = 0; k < d.utf8Have; ++k)
            if (!emit(d, kReplacement)) return true;
        return false;
    }
    d.utf8Bytes[d.utf8Have++] = static_cast<char>(c);
    d.utf8Low = 0x80;
    d.utf8High = 0xBF;
    if (d.utf8Have < d.utf8Size) {
        d.step = Step::Continuation;
    } else {
        emit(d, std::string_view(d.utf8Bytes, d.utf8Size));
    }
    return true;
}

void stringByte(PublicIPDecoder& d, unsigned char c) {
    if (c == '\\') {
        d.step = Step::Escape;
        return;
    }
    if (!flushHighSurrogate(d)) return;
    if (c == '"') return endString(d);
    if (c < 0x20) {
        d.step = Step::Failed;  // control characters must be escaped
        return;
    }
    if (c < 0x80) {
        char byte = static_cast<char>(c);
        emit(d, std::string_view(&byte, 1));
        return;
    }
    startSequence(d, c);
}

void escapeByte(PublicIPDecoder& d, unsigned char c) {
    if (c == 'u') {
        d.hexLeft = 4;
        d.hexValue = 0;
        d.step = Step::Hex;
        return;
    }
    char decoded;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            decoded = static_cast<char>(c);
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        default:
            d.step = Step::Failed;
            return;
    }
    d.step = Step::String;
    if (!flushHighSurrogate(d)) return;
    emit(d, std::string_view(&decoded, 1));
}

void hexByte(PublicIPDecoder& d, unsigned char c) {
    int digit = hexDigit(c);
    if (digit < 0) {
        d.step = Step::Failed;
        return;
    }
    d.hexValue = static_cast<std::uint16_t>(d.hexValue * 16 + digit);
    if (--d.hexLeft > 0) return;
    d.step = Step::String;
    char32_t unit = d.hexValue;
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (d.highSurrogate != 0 && low) {
        char32_t cp = 0x10000 + ((char32_t{d.highSurrogate} - 0xD800) << 10) + (unit - 0xDC00);
        d.highSurrogate = 0;
        emitCodePoint(d, cp);
        return;
    }
    if (!flushHighSurrogate(d)) return;
    if (high) {
        d.highSurrogate = static_cast<std::uint16_t>(unit);
    } else if (low) {
        emit(d, kReplacement);
    } else {
        emitCodePoint(d, unit);
    }
}

void literalByte(PublicIPDecoder& d, unsigned char c) {
    std::string_view word = kLiterals[d.literal];
    if (static_cast<char>(c) != word[d.literalAt]) {
        d.step = Step::Failed;
        return;
    }
    if (++d.literalAt == word.size()) valueDone(d);
}

// One byte of a number. False when the byte ends the number: it is then read afresh as what
// follows the value. Numbers are only checked for form, never converted, so any length and
// exponent reads.
bool numberByte(PublicIPDecoder& d, unsigned char c) {
    bool digit = isDigit(c);
    bool exponent = c == 'e' || c == 'E';
    switch (d.step) {
        case Step::Minus:
            d.step = c == '0' ? Step::Zero : digit ? Step::Integer : Step::Failed;
            return true;
        case Step::Zero:
        case Step::Integer:
            if (digit && d.step == Step::Integer) return true;
            if (c == '.') {
                d.step = Step::Point;
                return true;
            }
            if (exponent) {
                d.step = Step::ExponentMark;
                return true;
            }
            break;
        case Step::Point:
            d.step = digit ? Step::Fraction : Step::Failed;
            return true;
        case Step::Fraction:
            if (digit) return true;
            if (exponent) {
                d.step = Step::ExponentMark;
                return true;
            }
            break;
        case Step::ExponentMark:
            d.step = c == '+' || c == '-' ? Step::ExponentSign
                     : digit              ? Step::Exponent
                                          : Step::Failed;
            return true;
        case Step::ExponentSign:
            d.step = digit ? Step::Exponent : Step::Failed;
            return true;
        case Step::Exponent:
            if (digit) return true;
            break;
        default:
            break;
    }
    valueDone(d);  // numbers only occur inside containers, so this is AfterValue
    return false;
}

// Reads one byte; false when it must be read again in the step now current.
bool readByte(PublicIPDecoder& d, unsigned char c) {
    switch (d.step) {
        case Step::Value:
            if (!isSpace(c)) startValue(d, c);
            return true;
        case Step::FirstMember:
            if (isSpace(c)) return true;
            if (c == '}') {
                close(d, c);
            } else {
                startKey(d, c);
            }
            return true;
        case Step::Member:
            if (!isSpace(c)) startKey(d, c);
            return true;
        case Step::FirstElement:
            if (isSpace(c)) return true;
            if (c == ']') {
                close(d, c);
            } else {
                startValue(d, c);
            }
            return true;
        case Step::Colon:
            if (c == ':') {
                d.step = Step::Value;
            } else if (!isSpace(c)) {
                d.step = Step::Failed;
            }
            return true;
        case Step::AfterValue:
            if (c == ',') {
                d.step = isArray(d, d.depth) ? Step::Value : Step::Member;
            } else if (c == '}' || c == ']') {
                close(d, c);
            } else if (!isSpace(c)) {
                d.step = Step::Failed;
            }
            return true;
        case Step::String:
            stringByte(d, c);
            return true;
        case Step::Escape:
            escapeByte(d, c);
            return true;
        case Step::Hex:
            hexByte(d, c);
            return true;
        case Step::Continuation:
            return continueSequence(d, c);
        case Step::Literal:
            literalByte(d, c);
            return true;
        case Step::Done:
        case Step::Failed:
            return true;
        default:
            return numberByte(d, c);
    }
}

// Where the run of bytes the current step passes over unchanged ends: white space between
// tokens, the plain bytes of a skipped string, the digits of a number. Keeps huge bodies cheap.
std::size_t skipRun(const PublicIPDecoder& d, std::string_view chunk, std::size_t at) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(chunk[k]); };
    switch (d.step) {
        case Step::Value:
        case Step::FirstMember:
        case Step::Member:
        case Step::FirstElement:
        case Step::Colon:
        case Step::AfterValue:
            while (at < chunk.size() && isSpace(byte(at))) ++at;
            break;
        case Step::String:
            // A skipped string's bytes go nowhere, so invalid UTF-8 in it needs no decoding.
            if (d.string == Role::SkippedValue || d.string == Role::SkippedKey) {
                while (at < chunk.size() && byte(at) >= 0x20 && byte(at) != '"' && byte(at) != '\\')
                    ++at;
            }
            break;
        case Step::Integer:
        case Step::Fraction:
        case Step::Exponent:
            while (at < chunk.size() && isDigit(byte(at))) ++at;
            break;
        default:
            break;
    }
    return at;
}

}  // namespace

bool feedPublicIP(PublicIPDecoder& decoder, std::string_view chunk) {
    std::size_t at = 0;
    while (!finished(decoder)) {
        at = skipRun(decoder, chunk, at);
        if (at == chunk.size()) return true;
        if (readByte(decoder, static_cast<unsigned char>(chunk[at]))) ++at;
    }
    return false;
}

std::string finishPublicIP(const PublicIPDecoder& decoder) {
    return decoder.step == Step::Done ? decoder.ip : std::string();
}

}  // namespace netcheck
