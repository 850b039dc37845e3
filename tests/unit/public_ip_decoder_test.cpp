#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

#include "public_ip.h"
#include "public_ip_decoder.h"

namespace netcheck {
namespace {

using namespace std::string_literals;

struct ReplyCase {
    std::string body, want;
};

// The reply rules: which member counts, which values spoil the reply.
const std::vector<ReplyCase> kReplyBodies = {
    {R"({"ip":"203.0.113.7"})", "203.0.113.7"},
    {R"({"IP":"203.0.113.7"})", "203.0.113.7"},
    {R"({"iP":"a","Ip":"b"})", "b"},   // last match wins
    {R"({"ip":"a","IP":null})", "a"},  // null assigns nothing
    {R"({"ip":null})", ""},
    {"null", ""},
    {R"({"addr":"203.0.113.7"})", ""},                                // missing member
    {R"({"ip":"203.0.113.7","other":[1,{"ip":5}]})", "203.0.113.7"},  // nested ignored
    {R"({"nested":{"ip":"x"}})", ""},
    {R"({"ip":"1.2.3.4"} trailing garbage)", "1.2.3.4"},  // only the first value is read
    {"  {\"ip\" : \"1.2.3.4\" }\n{\"ip\":\"5.6.7.8\"}", "1.2.3.4"},
    {R"({"ip":"not an address"})", "not an address"},  // not validated
    {R"({"\u0069p":"1.2.3.4"})", "1.2.3.4"},
    {R"({"ip":5})", ""},  // wrong types spoil the result
    {R"({"ip":"1.2.3.4","IP":true})", ""},
    {R"({"IP":{"v":"x"},"ip":"1.2.3.4"})", ""},
    {R"({"ip":["1.2.3.4"]})", ""},
    {R"({"ipx":5,"ip":"1.2.3.4"})", "1.2.3.4"},  // other members may be anything
    {R"(["1.2.3.4"])", ""},
    {R"("1.2.3.4")", ""},
    {"42", ""},
    {"", ""},
    {"   ", ""},
    {R"({"ip":"1.2.3.4")", ""},  // truncated
    {"<html>502 Bad Gateway</html>", ""},
    {"\xEF\xBB\xBF{\"ip\":\"1.2.3.4\"}", ""},  // a byte-order mark is not JSON
    {"{\"ip\":\"1.2.3.4\xff\"}", "1.2.3.4\ufffd"},
};

// Valid JSON that a double-based parser refuses, and the byte-level rules of the grammar.
const std::vector<ReplyCase> kGrammarCases = {
    // numbers of any length and exponent in ignored members; as the first value, wrong type
    {R"({"n":1e400,"ip":"1.2.3.4"})", "1.2.3.4"},
    {R"({"n":)" + std::string(400, '9') + R"(,"ip":"1.2.3.4"})", "1.2.3.4"},
    {R"({"n":-0.0e-99999,"ip":"1.2.3.4"})", "1.2.3.4"},
    {R"({"n":[0,-1,1E+2,-1.5e-3,0.25,10]  ,"ip":"a"})", "a"},
    {"1e400", ""},
    {"-0.0e-99999", ""},
    // lone surrogate escapes: U+FFFD in a string, a key holding one is not "ip"
    {R"({"note":"\ud800","ip":"a"})", "a"},
    {R"({"note":"\udc00 \ud800\u0041 \ud800","ip":"a"})", "a"},
    {R"({"\ud800":1,"ip":"a"})", "a"},
    {R"({"i\ud800":"x"})", ""},
    {R"({"\ud800p":"x"})", ""},
    {R"({"ip":"\ud800"})", "\ufffd"},
    {R"({"ip":"\udc00"})", "\ufffd"},
    {R"({"ip":"x\ud800\u0041"})", "x\ufffdA"},
    {R"({"ip":"\udbff\ud800\udc00"})", "\ufffd\U00010000"},  // a second high half pairs
    {R"({"ip":"\ud800\n\udc00"})", "\ufffd\n\ufffd"},
    {R"({"ip":"\ud800x"})", "\ufffdx"},
    // valid escapes and pairs
    {R"({"ip":"\ud83d\ude00"})", "\U0001F600"},
    {R"({"\u0049\u0050":"\u00e9\u20AC\"\\\/\b\f\r\t\u0000"})", "\u00e9\u20ac\"\\/\b\f\r\t"s + '\0'},
    // raw bytes in the kept string: valid sequences stay, each invalid byte is U+FFFD
    {"{\"ip\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", "\u00e9\u20ac\U0001F600"},
    {"{\"ip\":\"\xe2\x82\"}", "\ufffd\ufffd"},              // truncated by the quote
    {"{\"ip\":\"\xf0\x9f\x98.\"}", "\ufffd\ufffd\ufffd."},  // truncated by a letter
    {"{\"ip\":\"\xc0\xaf\"}", "\ufffd\ufffd"},              // overlong
    {"{\"ip\":\"\xed\xa0\x80\"}", "\ufffd\ufffd\ufffd"},    // surrogate
    {"{\"ip\":\"\xf4\x90\x80\x80\"}", "\ufffd\ufffd\ufffd\ufffd"},
    {"{\"ip\":\"\x80\xbf\xf8\"}", "\ufffd\ufffd\ufffd"},
    {"{\"i\xc3\xa9\":\"x\", \"ip\":\"\xff\"}", "\ufffd"},
    // only the first value is read: leading white space is skipped, anything after is ignored
    {" \t\r\n{\"ip\":\"1.2.3.4\"}", "1.2.3.4"},
    {"{ \"ip\" \n:\t\"1\" , \"x\" : [ { } , [ ] ] }"s + "\xff\0garbage"s, "1"},
    {"null{", ""},
    {"{}]]]", ""},
    // not JSON
    {"\f{\"ip\":\"1\"}", ""},  // form feed is no JSON white space
    {"\xc2\xa0{\"ip\":\"1\"}", ""},
    {"{\"ip\":\"a\tb\"}", ""},  // control characters must be escaped
    {"{\"x\":\"\x1f\",\"ip\":\"a\"}", ""},
    {"{\"ip\":\"a\"\xff}", ""},  // an invalid byte outside a string
    {R"({"ip":"\x"})", ""},
    {R"({"ip":"\u12G4"})", ""},
    {R"({"x":"\U0041","ip":"a"})", ""},
    {R"({"n":01,"ip":"a"})", ""},
    {R"({"n":1.,"ip":"a"})", ""},
    {R"({"n":.5,"ip":"a"})", ""},
    {R"({"n":+1,"ip":"a"})", ""},
    {R"({"n":1e,"ip":"a"})", ""},
    {R"({"n":1e+,"ip":"a"})", ""},
    {R"({"n":-,"ip":"a"})", ""},
    {R"({"n":-a,"ip":"a"})", ""},
    {R"({"n":tru,"ip":"a"})", ""},
    {R"({"n":nulL,"ip":"a"})", ""},
    {R"({"n":[1,],"ip":"a"})", ""},
    {R"({"n":[1}],"ip":"a"})", ""},
    {R"({"n":{"a":1]},"ip":"a"})", ""},
    {R"({"n":{"a"},"ip":"a"})", ""},
    {R"({"n":{1:2},"ip":"a"})", ""},
    {R"({"n":[,1],"ip":"a"})", ""},
    {R"({"ip":"a",})", ""},
    {R"({"ip":"a",,"x":1})", ""},
    {R"({"ip" "a"})", ""},
    {R"({ip:"a"})", ""},
    {R"({"ip":"a"  "x":1})", ""},
    // incomplete
    {R"({"n":1)", ""},
    {R"({"ip":"a",)", ""},
    {R"({"ip":"a\)", ""},
    {R"({"ip":"\u00)", ""},
    {"{\"ip\":\"\xe2", ""},
    {"{", ""},
    {"nul", ""},
};

TEST(DecodePublicIP, TableOfReplyBodies) {
    for (const auto& c : kReplyBodies) EXPECT_EQ(decodePublicIP(c.body), c.want) << c.body;
}

TEST(DecodePublicIP, AcceptsAllJSONAndRejectsTheRest) {
    for (const auto& c : kGrammarCases) EXPECT_EQ(decodePublicIP(c.body), c.want) << c.body;
}

// Feeds the pieces in order, stopping once the decoder wants no more, as the client does.
std::string feedPieces(const std::vector<std::string_view>& pieces) {
    PublicIPDecoder decoder;
    for (std::string_view piece : pieces)
        if (!feedPublicIP(decoder, piece)) break;
    return finishPublicIP(decoder);
}

TEST(FeedPublicIP, AnySplitOfTheBodyGivesTheWholeResult) {
    for (const auto* table : {&kReplyBodies, &kGrammarCases}) {
        for (const auto& c : *table) {
            std::string_view body = c.body;
            std::vector<std::string_view> bytes;
            for (std::size_t k = 0; k < body.size(); ++k) bytes.push_back(body.substr(k, 1));
            EXPECT_EQ(feedPieces(bytes), c.want) << "byte by byte: " << c.body;
            for (std::size_t cut = 0; cut <= body.size(); ++cut) {
                EXPECT_EQ(feedPieces({body.substr(0, cut), body.substr(cut)}), c.want)
                    << "split at " << cut << ": " << c.body;
            }
        }
    }
}

TEST(FeedPublicIP, WantsNoMoreRightAfterTheFirstValue) {
    for (std::string value :
         {R"({"ip":"1.2.3.4"})", R"( {"a":[1,{"b":-2e5}],"IP":"x"})", "null", "{}"}) {
        PublicIPDecoder decoder;
        for (std::size_t k = 0; k + 1 < value.size(); ++k)
            ASSERT_TRUE(feedPublicIP(decoder, value.substr(k, 1))) << value << " at " << k;
        std::string want = finishPublicIP(decoder);
        EXPECT_EQ(want, "") << "incomplete: " << value;
        EXPECT_FALSE(feedPublicIP(decoder, value.substr(value.size() - 1))) << value;
        std::string got = finishPublicIP(decoder);
        EXPECT_FALSE(feedPublicIP(decoder, "{\"ip\":\"later\"}")) << value;
        EXPECT_EQ(finishPublicIP(decoder), got) << "read past the value: " << value;
    }
    // A first value that cannot give an address stops the reading at once.
    for (std::string_view start : {"[", "\"", "4", "t", "<", R"({"ip":5)", R"({"ip":{)"}) {
        PublicIPDecoder decoder;
        EXPECT_FALSE(feedPublicIP(decoder, start)) << start;
    }
}

TEST(FeedPublicIP, DeepNestingReadsUpToItsCap) {
    auto nested = [](std::size_t levels) {
        // The reply's object is one level; the member value holds the rest.
        return R"({"deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
               R"(,"ip":"1.2.3.4"})";
    };
    EXPECT_EQ(decodePublicIP(nested(kPublicIPMaxDepth)), "1.2.3.4");
    EXPECT_EQ(decodePublicIP(nested(kPublicIPMaxDepth + 1)), "");
}

TEST(FeedPublicIP, KeptAddressIsCappedInDecodedBytes) {
    std::string longest(kPublicIPMaxLength, 'a');
    EXPECT_EQ(decodePublicIP(R"({"ip":")" + longest + R"("})"), longest);
    EXPECT_EQ(decodePublicIP(R"({"ip":")" + longest + R"(a"})"), "");
    // An escape counts as the bytes it decodes to: U+00E9 is two.
    // (Appended rather than added: g++ 12 takes string + literal here for an overflow.)
    std::string escaped(kPublicIPMaxLength - 1, 'a');
    escaped += "\\u00e9";
    EXPECT_EQ(decodePublicIP(R"({"ip":")" + escaped + R"("})"), "");
    // The cap is on the kept member only; an ignored string of any size is fine.
    EXPECT_EQ(decodePublicIP(R"({"x":")" + longest + longest + R"(","ip":"b"})"), "b");
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return usage.ru_maxrss / 1024;  // bytes there, KiB elsewhere
#else
    return usage.ru_maxrss;
#endif
}

TEST(FeedPublicIP, HugeBodiesStreamThroughWithoutBeingHeld) {
    constexpr std::size_t kChunk = 64 * 1024;
    const std::string spaces(kChunk, ' '), letters(kChunk, 'x'), digits(kChunk, '7');
    long before = peakResidentKiB();
    PublicIPDecoder decoder;
    auto feedRepeated = [&](const std::string& chunk, std::size_t megabytes) {
        for (std::size_t k = 0; k < megabytes * 16; ++k)
            ASSERT_TRUE(feedPublicIP(decoder, chunk)) << "chunk " << k;
    };
    feedRepeated(spaces, 100);
    ASSERT_TRUE(feedPublicIP(decoder, R"({"pad":")"));
    feedRepeated(letters, 50);
    ASSERT_TRUE(feedPublicIP(decoder, R"(","n":)"));
    feedRepeated(digits, 10);
    ASSERT_TRUE(feedPublicIP(decoder, ".5,\"deep\":"));
    // 15 chunks of brackets: nesting just under the cap.
    for (int k = 0; k < 15; ++k) ASSERT_TRUE(feedPublicIP(decoder, std::string(kChunk, '[')));
    for (int k = 0; k < 15; ++k) ASSERT_TRUE(feedPublicIP(decoder, std::string(kChunk, ']')));
    EXPECT_FALSE(feedPublicIP(decoder, R"(,"ip":"1.2.3.4"} and more)"));
    EXPECT_EQ(finishPublicIP(decoder), "1.2.3.4");
    // 160 MB went through; holding any of it would show here. The nesting bits are 128 KiB.
    EXPECT_LT(peakResidentKiB() - before, 16 * 1024);
}

}  // namespace
}  // namespace netcheck
