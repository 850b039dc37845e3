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
