#include "text.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(TrimSpace, RemovesTheUnicodeWhiteSpaceSetOnly) {
    struct {
        std::string in, want;
    } cases[] = {
        {"  清华大学 \r\n", "清华大学"},
        {"\t\v\f school \n", "school"},
        {"北京大学\u3000", "北京大学"},                  // ideographic space
        {"\u3000x y\u00a0", "x y"},                      // ASCII next to a wide space
        {"\u0085\u00a0name\u1680\u2000\u200a", "name"},  // NEL, NBSP, ogham, en quad, hair space
        {"\u2028a b\u2029\u202f\u205f", "a b"},          // inner space kept
        {"\u200bname\u200b", "\u200bname\u200b"},        // zero-width space is not white space
        {"\ufeffname", "\ufeffname"},
        {std::string("\0name\0", 6), std::string("\0name\0", 6)},
        {"\xe3\x80name", "\xe3\x80name"},  // a cut-off U+3000 is not trimmed
        {"\xc2", "\xc2"},
        {" \u3000 \r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "input: " << c.in;
}

TEST(AsciiCase, FoldsOnlyAToZ) {
    EXPECT_EQ(lowerASCII("Content-Encoding: GZIP"), "content-encoding: gzip");
    // Bytes of UTF-8 and the neighbours of the letter ranges stay as they are.
    EXPECT_EQ(lowerASCII("\xC3\x84@[`{Z"), "\xC3\x84@[`{z");
    struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Location", "location", true},
        {"gzip", "GZip", true},
        {"gzip", "gzip2", false},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ: ASCII only
        {"@", "`", false},                // 0x40 and 0x60 are not a case pair
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_TRUE(startsWithIgnoreCase("HTTP/2 200", "http/"));
    EXPECT_FALSE(startsWithIgnoreCase("HTT", "http/"));
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
    struct {
        std::string in, want;
    } cases[] = {
        {"plain 中文", "plain 中文"},
        {"a\xffz", "a\ufffdz"},
        {"\xe4\xb8", "\ufffd\ufffd"},                      // truncated sequence: one per byte
        {"\xc0\xaf", "\ufffd\ufffd"},                      // overlong "/"
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},            // surrogate
        {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // U+1F600 is fine
        {"\ufffd", "\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(toValidUTF8(c.in), c.want) << "input: " << c.in;
}

TEST(ReadWholeFile, MissingOrUnreadableGivesFalse) {
    std::string out = "untouched";
    EXPECT_FALSE(readWholeFile("/nonexistent/resolv.conf", out));
    EXPECT_FALSE(readWholeFile("/tmp", out));  // a directory opens but cannot be read
    EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace netcheck
