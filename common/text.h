// Small text helpers shared by the probes: white-space trimming, joining, ASCII case and UTF-8
// checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// Removes leading and trailing Unicode white space: ASCII space, \t \n \v \f \r, and U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Zero-width spaces,
// U+FEFF and NUL are kept; invalid UTF-8 is never trimmed.
std::string_view trimSpace(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// ASCII case only: protocol names, header names and host names fold A-Z to a-z and nothing
// else, whatever the locale.
char lowerASCII(char c);
std::string lowerASCII(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// What a UTF-8 lead byte starts: a sequence of `length` bytes (2..4) whose second byte must lie
// in [secondLow, secondHigh] (narrower than 0x80..0xBF where that rules out overlong forms,
// surrogates and code points above U+10FFFF); length 0 when the byte starts none (ASCII
// included).
struct UTF8Lead {
    std::uint8_t length = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
};
UTF8Lead utf8Lead(unsigned char lead);

// Length of the valid UTF-8 sequence at the start of text (1..4), or 0 when the first byte does
// not start one (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view text);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

// The whole file, or false when it cannot be opened or read.
bool readWholeFile(const char* path, std::string& out);

}  // namespace netcheck
