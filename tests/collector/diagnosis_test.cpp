// The diagnosis and the staff pages' building blocks on their own: verdicts from the agent's
// answer texts and the prefix table, CSV cells, HTML escaping, session tokens, passwords and
// the key clients are limited by.
#include <gtest/gtest.h>

#include <string>

#include "admin_auth.h"
#include "peer.h"
#include "csv.h"
#include "failure_cause.h"
#include "html.h"
#include "prefix_table.h"
#include "query_text.h"
#include "verdict.h"

namespace collector {
namespace {

constexpr const char* kInterfaces = "en0|10.1.2.3|10.0.0.53,10.0.0.54;en7|10.8.0.2|10.0.0.53,10.0.0.54";

PrefixTable table(const std::string& csv) {
    PrefixTable t;
    std::string error;
    EXPECT_TRUE(parsePrefixTable(csv, t, error)) << error;
    return t;
}

TEST(Verdict, FromAnswersAndTheExitsCarrier) {
    const PrefixTable prefixes =
        table("203.0.113.0/24,电信\n203.0.113.128/25,联通\n2001:db8::/32,移动\n");
    struct Case {
        const char* publicIP;
        const char* peer;
        const char* c4;
        const char* verdict;
        const char* carrier;
    } cases[] = {
        {"203.0.113.7", "", "218.0.0.189 (电信)", "ok", "电信"},
        {"203.0.113.7", "", "221.0.0.130 (联通), 218.0.0.189 (电信)", "ok", "电信"},
        {"203.0.113.7", "", "221.0.0.130 (联通)", "mismatch", "电信"},
        {"203.0.113.200", "", "221.0.0.130 (联通)", "ok", "联通"},      // longest prefix
        {"", "203.0.113.9", "221.0.0.130 (联通)", "mismatch", "电信"},  // peer as the exit
        {"2001:db8::5", "", "198.18.0.1 (移动)", "ok", "移动"},
        {"::ffff:203.0.113.7", "", "218.0.0.189 (电信)", "ok", "电信"},
        {"192.0.2.1", "", "218.0.0.189 (电信)", "unknown", ""},  // not in the table
        {"not an address", "203.0.113.9", "218.0.0.189 (电信)", "unknown", ""},
        {"203.0.113.7", "", "解析失败: lookup x on 10.0.0.53:53: i/o timeout", "failed", "电信"},
        {"203.0.113.7", "", "", "failed", "电信"},
        {"203.0.113.7", "", "<script> (电信)", "failed", "电信"},  // no address in it
    };
    for (const Case& c : cases) {
        const Diagnosis d = diagnose({c.peer, c.publicIP, "10.0.0.53, 10.0.0.54", c.c4,
                                      kInterfaces, "en0 (10.1.2.3)"},
                                     &prefixes);
        EXPECT_STREQ(verdictName(d.verdict), c.verdict) << c.publicIP << " " << c.c4;
        EXPECT_EQ(d.exitCarrier, c.carrier) << c.publicIP;
        EXPECT_EQ(d.firstDNS, "10.0.0.53");
    }
    // No table at all: nothing can be judged but a failed probe.
    EXPECT_EQ(diagnose({"", "203.0.113.7", "", "218.0.0.189 (电信)", "", ""}, nullptr).verdict,
              Verdict::Unknown);
    EXPECT_EQ(diagnose({"", "203.0.113.7", "", "解析失败: x", "", ""}, nullptr).verdict,
              Verdict::Failed);
}

// Each text the agent writes after "解析失败: " (its chosen-server path, its system-resolver
// path, and what getaddrinfo says on the systems it runs on), with the cause staff see.
TEST(FailureCause, FromTheAgentsOwnTexts) {
    struct Case {
        const char* c4;
        FailureCause cause;
    } cases[] = {
        {"解析失败: lookup t.example on 10.0.0.53:53: i/o timeout", FailureCause::Timeout},
        {"解析失败: lookup t.example on 10.0.0.53:53: no such host", FailureCause::NoSuchName},
        {"解析失败: lookup t.example on 10.0.0.53:53: server misbehaving",
         FailureCause::ServerFailure},
        {"解析失败: address t.example: no suitable address found", FailureCause::NoAddress},
        {"解析失败: lookup t.example on 10.0.0.53:53: connection refused", FailureCause::Socket},
        {"解析失败: lookup t.example on [2001:db8::53]:53: invalid server address",
         FailureCause::Socket},
        {"解析失败: lookup t.example on 10.0.0.53:53: Misformatted domain name",
         FailureCause::Other},
        {"解析失败: lookup t.example: no such host", FailureCause::NoSuchName},
        {"解析失败: lookup t.example: Temporary failure in name resolution", FailureCause::Other},
        {"解析失败: lookup t.example: Non-recoverable failure in name resolution",
         FailureCause::ServerFailure},
        {"解析失败: lookup t.example: No address associated with hostname",
         FailureCause::NoAddress},
        {"  解析失败: lookup t.example on 10.0.0.53:53: I/O TIMEOUT \n", FailureCause::Timeout},
        {"解析失败", FailureCause::Other},
        {"", FailureCause::NoAddress},  // the system resolver found no address
        {"<script> (电信)", FailureCause::Other},
        {"218.0.0.189 (电信)", FailureCause::None},
        // The server's name holds a cause's words; only the last part counts.
        {"解析失败: lookup t.example on timeout.example:53: no such host",
         FailureCause::NoSuchName},
    };
    for (const Case& c : cases) EXPECT_EQ(failureCauseOf(c.c4), c.cause) << c.c4;
    bool known = false;
    EXPECT_EQ(causeOfCode("servfail", known), FailureCause::ServerFailure);
    EXPECT_TRUE(known);
    EXPECT_EQ(causeOfCode("SERVFAIL", known), FailureCause::None);
    EXPECT_FALSE(known);
    EXPECT_STREQ(causeLabel(FailureCause::Timeout), "超时无响应");
    EXPECT_EQ(causeOfNumber(99), FailureCause::Other);
    // Only a failed verdict carries one.
    const Diagnosis d = diagnose({"", "203.0.113.7", "10.0.0.53", cases[0].c4, kInterfaces,
                                  "en0 (10.1.2.3)"},
                                 nullptr);
    EXPECT_EQ(d.cause, FailureCause::Timeout);
}

// The agent asks the first configured server only when the outbound interface is a record
// with name servers; otherwise its report is not about that server.
TEST(Verdict, AProbeThroughTheSystemResolverNamesNoServer) {
    struct Case {
        const char* interfaces;
        const char* outbound;
        bool system;
    } cases[] = {
        {kInterfaces, "en0 (10.1.2.3)", false},
        {kInterfaces, "en7 (10.8.0.2)", false},
        {kInterfaces, "未知 (10.9.9.9)", true},  // the outbound address is on no interface
        {kInterfaces, "", true},                 // the outbound probe failed
        {kInterfaces, "未知", true},
        {"en0|10.1.2.3|", "en0 (10.1.2.3)", true},  // no name server
        {"", "en0 (10.1.2.3)", false},  // not the agent's form (it sends no servers then)
        {"en0|10.1.2.3", "en0 (10.1.2.3)", true},
        {"en0: 10.1.2.3", "en0 (10.1.2.3)", false},  // not the agent's form: as written
        {"en|10.1.2.3|10.0.0.53", "en0 (10.1.2.3)", true},  // a name's prefix is not the name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probedViaSystemResolver("10.0.0.53, 10.0.0.54", c.interfaces, c.outbound),
                  c.system)
            << c.interfaces << " / " << c.outbound;
        const Diagnosis d = diagnose(
            {"", "203.0.113.7", "10.0.0.53, 10.0.0.54", "解析失败: lookup t.example: no such host",
             c.interfaces, c.outbound},
            nullptr);
        EXPECT_EQ(d.firstDNS, c.system ? "" : "10.0.0.53") << c.interfaces << " / " << c.outbound;
    }
    EXPECT_TRUE(probedViaSystemResolver("", kInterfaces, "en0 (10.1.2.3)"));
}

TEST(PrefixTable, RefusesBadLinesAndHashesItsContent) {
    PrefixTable t;
    std::string error;
    EXPECT_FALSE(parsePrefixTable("203.0.113.0/24,电信\n203.0.113.0/33,联通\n", t, error));
    EXPECT_NE(error.find("prefix table:2: "), std::string::npos) << error;
    EXPECT_FALSE(parsePrefixTable("203.0.113.0/24,\n", t, error));
    const PrefixTable a = table("# comment\n\n203.0.113.0/24,电信\n");
    const PrefixTable b = table("203.0.113.0/24,联通\n");
    EXPECT_EQ(a.size, 1u);
    EXPECT_NE(a.contentHash, b.contentHash);
    EXPECT_FALSE(lookupCarrier(a, *netcheck::parseIP("203.0.114.1")));
    // An IPv4 block holds no IPv6 address whose bytes happen to match.
    EXPECT_FALSE(lookupCarrier(table("0.0.0.0/0,电信\n"), *netcheck::parseIP("2001:db8::1")));
    EXPECT_EQ(
        lookupCarrier(table("::/0,移动\n0.0.0.0/0,电信\n"), *netcheck::parseIP("2001:db8::1")),
        "移动");
    // A block written as IPv4-mapped IPv6 is the IPv4 block: it holds the IPv4 addresses, and
    // it is the same block as the IPv4 text of it.
    const PrefixTable mapped = table("::ffff:203.0.113.0/120,电信\n::ffff:0.0.0.0/96,其他\n");
    EXPECT_EQ(lookupCarrier(mapped, *netcheck::parseIP("203.0.113.7")), "电信");
    EXPECT_EQ(lookupCarrier(mapped, *netcheck::parseIP("192.0.2.1")), "其他");
    EXPECT_FALSE(lookupCarrier(mapped, *netcheck::parseIP("2001:db8::1")));
    EXPECT_EQ(table("203.0.113.0/24,电信\n::ffff:203.0.113.0/120,联通\n").size, 1u);
}

TEST(Csv, QuotesAndDefusesFormulas) {
    using namespace std::string_literals;
    const struct {
        std::string in;
        std::string out;
    } cells[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=1+1", "'=1+1"},
        {"+86", "'+86"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"中文", "中文"},
        {"bad\xff", "bad\xEF\xBF\xBD"},
        // What a spreadsheet skips before a formula: spaces, tabs, NBSP, U+3000, U+200B, U+FEFF.
        {" =1+1", "' =1+1"},
        {"\u00A0\u3000+86", "'\u00A0\u3000+86"},
        {"\u200B-2", "'\u200B-2"},
        {"\uFEFF@SUM(A1)", "'\uFEFF@SUM(A1)"},
        {" \t \u00A0=1", "' \t \u00A0=1"},
        // The full-width signs.
        {"＝1+1", "'＝1+1"},
        {"＋86", "'＋86"},
        {"－2", "'－2"},
        {"＠SUM(A1)", "'＠SUM(A1)"},
        {"\u3000＝1", "'\u3000＝1"},
        // NULs, which a spreadsheet drops, before a sign or among the blanks.
        {"\0=1+1"s, "'\0=1+1"s},
        {"\0\0+86"s, "'\0\0+86"s},
        {" \0\u00A0-2"s, "' \0\u00A0-2"s},
        // A leading tab or carriage return, whatever follows.
        {"\tplain", "'\tplain"},
        {"\rplain", "\"'\rplain\""},
        // Not formulas: a sign after text, other blanks, a blank alone.
        {"a=1", "a=1"},
        {"中＝1", "中＝1"},
        {"\u2003=1", "\u2003=1"},  // an em space is not one a spreadsheet skips
        {" ", " "},
        {"\u00A0", "\u00A0"},
        {"\xA0=1", "\xEF\xBF\xBD=1"},  // a lone byte is U+FFFD, not NBSP
        {"\0plain"s, "\0plain"s},
        {"\0"s, "\0"s},
    };
    for (const auto& c : cells) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
    EXPECT_EQ(csvTable({"a", "b"}, {{"1", "x,y"}}),
              "\xEF\xBB\xBF"
              "a,b\r\n1,\"x,y\"\r\n");
}

TEST(Html, EscapesEverythingAndRepairsUTF8) {
    EXPECT_EQ(escapeHTML("<a href=\"x\" title='y'>&</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(escapeHTML("坏\xff名"), "坏\xEF\xBF\xBD名");
    EXPECT_EQ(percentEncode("一 <&>"), "%E4%B8%80%20%3C%26%3E");
    EXPECT_EQ(parseQuery("name=%E4%B8%80+x&page=2&name=other")["name"], "一 x");
    EXPECT_EQ(cookieValue("a=1; __Host-x=tok; b=2", "__Host-x"), "tok");
}

TEST(QueryText, CountsAreDigitsWithinTheirRange) {
    struct Case {
        const char* text;
        long long max;
        long long want;  // -1: the fallback
    };
    constexpr long long kFar = 1LL << 62;
    for (const Case& c : {Case{"1", 500, 1}, Case{"500", 500, 500}, Case{"0001", 500, 1},
                          Case{"501", 500, -1}, Case{"0", 500, -1}, Case{"", 500, -1},
                          Case{"-1", 500, -1}, Case{"+1", 500, -1}, Case{" 1", 500, -1},
                          Case{"1x", 500, -1},
                          // Counts over twelve digits read as the fallback, though within max.
                          Case{"1099511627776", 1LL << 40, 1LL << 40},
                          Case{"4611686018427387904", kFar, kFar},
                          Case{"4611686018427387905", kFar, -1},
                          Case{"99999999999999999999", kFar, -1}}) {
        EXPECT_EQ(parseCount(c.text, -1, c.max), c.want) << c.text;
    }
}

TEST(Html, ShowsBidirectionalAndInvisibleControlsAsEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc\u202Edef", "abc&lt;U+202E&gt;def"},
        {"\u202A\u202B\u202C\u202D", "&lt;U+202A&gt;&lt;U+202B&gt;&lt;U+202C&gt;&lt;U+202D&gt;"},
        {"\u2066x\u2067y\u2068z\u2069",
         "&lt;U+2066&gt;x&lt;U+2067&gt;y&lt;U+2068&gt;z&lt;U+2069&gt;"},
        {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff",
         "a&lt;U+200B&gt;b&lt;U+200C&gt;c&lt;U+200D&gt;d&lt;U+200E&gt;e&lt;U+200F&gt;f"},
        {"\uFEFF学校", "&lt;U+FEFF&gt;学校"},
        {"\u061C", "&lt;U+061C&gt;"},
        // Their neighbours are ordinary text.
        {"\u200A\u2010\u2029\u202F\u2065\u206A\uFEFE\uFF00",
         "\u200A\u2010\u2029\u202F\u2065\u206A\uFEFE\uFF00"},
        // A control's bytes cut short are not one: they are invalid and shown as U+FFFD.
        {"x\xE2\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"<\u202E>", "&lt;&lt;U+202E&gt;&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeHTML(c.in), c.out) << c.in;
}

TEST(Html, CutsForDisplayAtCharacterBoundaries) {
    const struct {
        std::string in;
        std::size_t maxChars;
        std::string text;
        bool cut;
    } cases[] = {
        {"abc", 3, "abc", false},
        {"abcd", 3, "abc", true},
        {"", 3, "", false},
        {"中文名字", 2, "中文", true},  // three bytes each, never split
        {"中文", 2, "中文", false},
        {"a\U0001F600b", 2, "a\U0001F600", true},
        {"\xff\xfe\xfd", 2, "\xff\xfe", true},  // each invalid byte one character
        {"a\xE4\xB8", 2, "a\xE4", true},        // a sequence cut short: one byte each
        {"\u202E\u202E", 1, "\u202E", true},
        {"abc", 0, "", true},
    };
    for (const auto& c : cases) {
        const DisplayCut got = cutForDisplay(c.in, c.maxChars);
        EXPECT_EQ(got.text, c.text) << c.in << " " << c.maxChars;
        EXPECT_EQ(got.cut, c.cut) << c.in << " " << c.maxChars;
    }
    // A query's prefix gives the same cut as the whole value, for any mix of widths.
    for (const std::string unit : {"a", "\xC3\xA9", "中", "\U0001F600", "\xff"}) {
        std::string whole;
        for (int i = 0; i < 40; ++i) whole += unit;
        for (std::size_t n : {1u, 7u, 39u, 40u}) {
            const std::string prefix = whole.substr(0, displayPrefixBytes(n));
            EXPECT_EQ(cutForDisplay(prefix, n).text, cutForDisplay(whole, n).text) << unit << n;
            EXPECT_EQ(cutForDisplay(prefix, n).cut, cutForDisplay(whole, n).cut) << unit << n;
        }
    }
}

TEST(Session, TokensAreSignedAndExpire) {
    const std::string key(32, 'k');
    std::string id;
    const std::string token = makeSessionToken(key, 1000, id);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(checkSessionToken(key, token, 1001), id);
    EXPECT_EQ(checkSessionToken(key, token, 1000 + kSessionLifetime.count()), "");
    EXPECT_EQ(checkSessionToken(std::string(32, 'j'), token, 1001), "");
    std::string tampered = token;
    tampered[0] = '9';
    EXPECT_EQ(checkSessionToken(key, tampered, 1001), "");
    EXPECT_EQ(checkSessionToken(key, "", 1001), "");
    EXPECT_EQ(checkSessionToken(key, "1.2", 1001), "");
    std::string other;
    makeSessionToken(key, 1000, other);
    EXPECT_NE(other, id);
}

TEST(Password, HashesWithSaltAndChecks) {
    PasswordHash stored;
    const std::string line = hashPassword("秘密 pw");
    ASSERT_TRUE(parsePasswordHash(line + "\n", stored)) << line;
    EXPECT_EQ(stored.iterations, kPasswordIterations);
    EXPECT_TRUE(checkPassword(stored, "秘密 pw"));
    EXPECT_FALSE(checkPassword(stored, "秘密 pW"));
    EXPECT_NE(hashPassword("秘密 pw"), line);  // a fresh salt each time
    for (const char* bad :
         {"", "plain", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$1$zz$00", "pbkdf2-sha256$1$00$0011"})
        EXPECT_FALSE(parsePasswordHash(bad, stored)) << bad;
}

TEST(Password, HashesWeakerThanHashPasswordWritesAreRefused) {
    const std::string hash(64, 'a');
    const std::string salt16(32, '5');
    struct Case {
        std::string line;
        bool weak;
    };
    const Case cases[] = {
        {hashPassword("a long staff password"), false},
        {"pbkdf2-sha256$1$" + salt16 + "$" + hash, true},
        {"pbkdf2-sha256$599999$" + salt16 + "$" + hash, true},
        {"pbkdf2-sha256$600000$" + salt16 + "$" + hash, false},
        {"pbkdf2-sha256$2000000$" + salt16 + "$" + hash, false},
        {"pbkdf2-sha256$600000$" + std::string(30, '5') + "$" + hash, true},  // 15-byte salt
    };
    for (const Case& c : cases) {
        PasswordHash parsed;
        ASSERT_TRUE(parsePasswordHash(c.line, parsed)) << c.line;
        EXPECT_EQ(!weakHashProblem(parsed).empty(), c.weak) << c.line;
    }
}

TEST(Password, ShortOrBlankPasswordsAreRefused) {
    struct Case {
        const char* password;
        bool refused;
    };
    const Case cases[] = {
        {"12345678901", true},          // 11 characters
        {"123456789012", false},        // 12
        {"            ", true},         // only spaces
        {" \t \t \t \t \t \t ", true},  // only white space
        {"\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000", true},
        {"正确的员工密码口令十二", true},     // 11 characters, 33 bytes
        {"正确的员工密码口令十二个", false},  // 12 characters
        {"  padded but long  ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!passwordProblem(c.password).empty(), c.refused) << c.password;
}

TEST(LimitKey, IPv6ByItsPrefixAndIPv4ByItsAddress) {
    struct Case {
        const char* address;
        int bits;
        const char* key;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
        {"2001:db8:1:2:aaaa::1", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::/56"},
        {"2001:db8::1", 128, "2001:db8::1/128"},
        {"2001:db8::1", 60, "2001:db8::/60"},
        {"2001:db8:0:1f::1", 60, "2001:db8:0:10::/60"},
        {"::1", 64, "::/64"},
        {"fe80::1%eth0", 64, "fe80::/64"},
        {"203.0.113.7", 64, "203.0.113.7"},
        {"::ffff:203.0.113.7", 64, "203.0.113.7"},  // IPv4-mapped counts as IPv4
        {"::ffff:cb00:7107", 64, "203.0.113.7"},
        {"not an address", 64, "not an address"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(limitKey(c.address, c.bits), c.key) << c.address << "/" << c.bits;
}

// What accept makes of a socket's or a PROXY header's address, once for the connection.
TEST(MakePeer, TheTextShownAndTheKeyCountedComeFromOneParse) {
    struct Case {
        const char* given;
        bool address;
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {"203.0.113.7", true, "203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", true, "203.0.113.7", "203.0.113.7"},
        {"2001:DB8:0:0:1::1", true, "2001:db8::1:0:0:1", "2001:db8::/64"},
        {"fe80::1%eth0", false, "fe80::1%eth0", "fe80::/64"},
        {"not an address", false, "not an address", "not an address"},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        const Peer peer = makePeer(c.given, 64);
        EXPECT_EQ(peer.address.has_value(), c.address) << c.given;
        EXPECT_EQ(peer.text, c.text) << c.given;
        EXPECT_EQ(peer.limitKey, c.key) << c.given;
    }
}

}  // namespace
}  // namespace collector
