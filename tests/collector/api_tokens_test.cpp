// The API's token file and Authorization header, without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_tokens.h"

namespace collector {
namespace {

// Checks how API tokens are read from a token file and an Authorization header, and how a token is
// hashed. The parsing test feeds in text built around one digest, and the last test shows that
// digest is the SHA-256 of "hello". No test needs another to run first.
const std::string kHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(TokenFile, TakesHashAndNameLinesAndNamesTheFirstBadLine) {
    std::vector<ApiToken> tokens;
    std::string error;
    ASSERT_TRUE(
        parseTokenFile("# comment\n\n" + kHash + "  nightly export \r\n" +
                           "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"
                           "\tdashboard",
                       tokens, error))
        << error;
    // The comment and the empty line give no entry, and the last line needs no newline.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].name, "nightly export");
    EXPECT_EQ(tokens[1].name, "dashboard");
    // Equal although one line is in capitals: 64 hex digits of either case decode to the same 32
    // bytes.
    EXPECT_EQ(tokens[0].hash, tokens[1].hash);
    EXPECT_EQ(tokens[0].hash.size(), 32u);
    EXPECT_EQ(tokens[0].account, "");

    // A line of an account's token names it after "@".
    ASSERT_TRUE(parseTokenFile(kHash + " @ops.team-1\tnightly @ export", tokens, error)) << error;
    // One, not three: a parse replaces what the vector held.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].account, "ops.team-1");
    EXPECT_EQ(tokens[0].name, "nightly @ export");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {kHash, "line 1"},                                 // no name
        {"# x\n" + kHash.substr(1) + " short", "line 2"},  // 63 digits
        {kHash + "0 long", "line 1"},
        {"zz" + kHash.substr(2) + " not hex", "line 1"},
        {kHash + " ok\n" + kHash + " bell\a", "line 2"},
        {kHash + " @Alice export", "line 1"},  // not an account's name
        {kHash + " @ export", "line 1"},
        {kHash + " @alice", "line 1"},  // an account, no name
    };
    for (const auto& [text, where] : bad) {
        EXPECT_FALSE(parseTokenFile(text, tokens, error)) << text;
        EXPECT_NE(error.find(where), std::string::npos) << error;
    }
}

TEST(TokenFile, AuthorizationHeadersGiveTheirBearerToken) {
    const std::string token(40, 'x');
    // An empty result means no token: another scheme, no separator, text after the token, a
    // non-ASCII byte, or one character over kMaxTokenLength.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Bearer " + token, token},
        {"bearer  " + token + " ", token},
        {"BEARER\t" + token, token},
        {"Bearer abc-._~+/=", "abc-._~+/="},
        {"Basic " + token, ""},
        {"Bearer", ""},
        {"Bearer ", ""},
        {"Bearer" + token, ""},
        {"Bearer " + token + " more", ""},
        {"Bearer " + token + "\xE4\xB8\xAD", ""},
        {"Bearer " + std::string(kMaxTokenLength + 1, 'a'), ""},
    };
    for (const auto& [header, expected] : cases) EXPECT_EQ(bearerToken(header), expected) << header;
}

TEST(TokenFile, TheHashIsSha256Hex) {
    EXPECT_EQ(tokenHashHex("hello"), kHash);
}

}  // namespace
}  // namespace collector
