// How the staff view groups and judges: school names by their normal form and the operator's
// aliases, the flag rule on a window's counts, public resolvers, and local days.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "flag_rule.h"
#include "local_time.h"
#include "public_resolvers.h"
#include "school_name.h"

namespace collector {
namespace {

// The table fixes the normal form by example: outer white space goes, inner runs become one space,
// full-width and composed forms are unified, and Latin letters lose their case. A blank name gives
// an empty key, the same as no name at all.
TEST(SchoolKey, GroupsVariantsOfOneName) {
    struct Case {
        const char* sent;
        const char* key;
    } cases[] = {
        {"XX大学", "xx大学"},
        {"XX大学 ", "xx大学"},
        {"\u3000XX大学\t", "xx大学"},                // ideographic space, tab
        {"ＸＸ大学", "xx大学"},                      // full-width Latin
        {"北京  理工\u3000大学", "北京 理工 大学"},  // inner runs collapse to one space
        {"Tsinghua University", "tsinghua university"},
        {"École Polytechnique", "école polytechnique"},  // Latin beyond ASCII folds too
        {"e\u0301cole", "école"},                        // combining accent composes
        {"Ⅻ中学", "xii中学"},                            // compatibility forms decompose
        {"ΑΒΓ", "ΑΒΓ"},                                  // other scripts keep their case
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(schoolKey(c.sent), c.key) << c.sent;
}

// Each thread keeps the forms it made lately: many names in turn, far more than it keeps and
// sharing its slots, each get their own form however often they come back, and so does a
// name too long to keep.
TEST(SchoolKey, NamesComingBackInTurnKeepTheirOwnForm) {
    // 300 letters and two characters of three bytes each make 306 bytes of UTF-8. The name has to
    // stay longer than what schoolKey keeps, or this case no longer covers a form made anew on
    // each call.
    const std::string longName = std::string(300, 'A') + "大学";
    const std::string longKey = std::string(300, 'a') + "大学";
    // The first round makes the forms; the later two ask for each name again after a thousand
    // others have passed through.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 500; ++i) {
            const std::string n = std::to_string(i);
            // For i = 7 the two keys are "xx7 中学" and "xx7中学", one space apart, so a kept form
            // handed to the wrong name shows up here. ASSERT stops at the first such name instead
            // of reporting hundreds.
            ASSERT_EQ(schoolKey("ＸＸ" + n + "  中学"), "xx" + n + " 中学") << i;
            ASSERT_EQ(schoolKey("XX" + n + "中学"), "xx" + n + "中学") << i;
        }
        EXPECT_EQ(schoolKey(longName), longKey);
        EXPECT_EQ(schoolKey(""), "");
    }
}

// The byte 0xff cannot occur in UTF-8, so only the outer spaces go. The space after \xff in the
// literals also ends the escape: a b directly behind it would be read as another hex digit.
TEST(SchoolKey, TextThatIsNotUtf8IsKeyedAsSentTrimmed) {
    EXPECT_EQ(schoolKey(" a\xff b "), "a\xff b");
}

// The text mixes what an operator's file may hold: a comment, a header in capitals, a quoted alias
// with a comma in it, a blank line and a full-width alias.
TEST(SchoolAliases, MergeNamesThatDifferOtherwise) {
    SchoolAliases aliases;
    std::string error;
    ASSERT_TRUE(
        parseSchoolAliases("# merged by hand\nAlias,School\n北理工,北京理工大学\n"
                           "\"BIT, Beijing\",北京理工大学\n\nＢＩＴ,北京理工大学\n",
                           "aliases.csv", aliases, error))
        << error;
    // The trailing space shows that an alias is looked up by its normal form, not by the bytes
    // sent.
    const SchoolGroup viaAlias = schoolGroup(&aliases, "北理工 ");
    // The group takes the key of the school the alias names, so reports sent under either name
    // fall together, while the display name is the file's spelling.
    EXPECT_EQ(viaAlias.key, schoolKey("北京理工大学"));
    EXPECT_EQ(viaAlias.display, "北京理工大学");
    EXPECT_EQ(schoolGroup(&aliases, "bit, beijing").display, "北京理工大学");
    EXPECT_EQ(schoolGroup(&aliases, "bit").display, "北京理工大学");
    const SchoolGroup plain = schoolGroup(&aliases, "清华大学 ");
    EXPECT_EQ(plain.key, "清华大学");
    EXPECT_EQ(plain.display, "清华大学 ");  // the name as sent
    // Without an alias table a name is grouped under its own key.
    EXPECT_EQ(schoolGroup(nullptr, "北理工").key, "北理工");
    EXPECT_FALSE(aliases.contentHash.empty());
}

TEST(SchoolAliases, RefuseLinesNamingFileLineAndText) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"a,b\n\"open,b\n", "aliases.csv:2: a quoted field is not closed: \"\\\"open,b\""},
        {"a,b\nonly\n", "aliases.csv:2: expected 2 columns: \"only\""},
        {"a,X\n# c\nA,Y\n", "aliases.csv:3: the alias already names \"X\": \"A,Y\""},
        {",b\n", "aliases.csv:1: an alias and a school are both needed: \",b\""},
        {"alias,name\nx,y\n",
         "aliases.csv:1: the header lacks a column this file needs: \"alias,name\""},
    };
    for (const Case& c : cases) {
        // A new table for each case, so that an alias from one text cannot clash with the next.
        SchoolAliases aliases;
        std::string error;
        EXPECT_FALSE(parseSchoolAliases(c.text, "aliases.csv", aliases, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

// The share is mismatches over ok plus mismatches, and both limits must be met. With 4 ok and 3
// mismatches the count is enough but 3 of 7 is about 43 %, so the state is Watch; 1001 of 2001 is
// just over half and flags.
TEST(FlagRule, JudgesTheWindowsCountsByCountAndShare) {
    const FlagRule rule;  // 7 days, at least 3 mismatches, at least 50 %
    struct Case {
        long long ok, mismatch;
        ResolverState state;
    } cases[] = {
        {0, 0, ResolverState::Fine},        {100, 0, ResolverState::Fine},
        {99, 1, ResolverState::Watch},   // one odd report
        {0, 2, ResolverState::Watch},    // all mismatches, but too few
        {3, 3, ResolverState::Flagged},  // exactly half
        {4, 3, ResolverState::Watch},    // under half
        {0, 3, ResolverState::Flagged},     {1000, 1001, ResolverState::Flagged},
        {1001, 1000, ResolverState::Watch},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeResolver(rule, c.ok, c.mismatch), c.state) << c.ok << "/" << c.mismatch;
    // Here one mismatch is enough but the share must reach 0.9: 9 of 10 meets it exactly and
    // flags, 9 of 11 is about 0.82 and does not.
    const FlagRule strict{30, 1, 0.9, nullptr};
    EXPECT_EQ(judgeResolver(strict, 1, 9), ResolverState::Flagged);
    EXPECT_EQ(judgeResolver(strict, 2, 9), ResolverState::Watch);
    // Only the start of the text is compared; its numbers come from the rule's defaults, so
    // changing a default changes this string too.
    EXPECT_TRUE(describeRule(rule).starts_with(
        "近 7 天内错配至少 3 次、且占已判定报告（正常与错配）至少 50% 的解析器标为需修正；解析失败至少 3 "
        "次、且占全部报告至少 50% 的标为无响应"))
        << describeRule(rule);
}

// Failures are judged as mismatches are, against every report; the most frequent cause names
// the state; a public resolver and the system resolver are not the campus's to fix.
TEST(FlagRule, JudgesFailuresByTheirCause) {
    PublicResolvers publics;
    std::string error;
    ASSERT_TRUE(parsePublicResolvers("8.8.8.8,Google\n", "p.csv", publics, error)) << error;
    FlagRule rule;
    // The rule shares ownership of its own copy of the list, so it does not depend on the local
    // one.
    rule.publicResolvers = std::make_shared<const PublicResolvers>(publics);
    // Builds the counts of one window and keeps failed equal to the sum of the causes, which the
    // judging of shares and of the dominant cause relies on.
    const auto window = [](long long ok, long long mismatch, long long unknown,
                           std::initializer_list<std::pair<FailureCause, long long>> failed) {
        WindowCounts w;
        w.ok = ok;
        w.mismatch = mismatch;
        w.unknown = unknown;
        for (const auto& [cause, n] : failed) {
            w.causes[static_cast<std::size_t>(cause)] += n;
            w.failed += n;
        }
        return w;
    };
    using C = FailureCause;
    using S = ResolverState;
    struct Case {
        const char* what;
        WindowCounts w;
        // An empty address stands for the system resolver; resolverKind turns the address into the
        // kind that is judged.
        const char* address;
        S state;
    } cases[] = {
        {"3 of 3 time out", window(0, 0, 0, {{C::Timeout, 3}}), "10.40.0.1", S::NoAnswer},
        {"refused connections", window(1, 0, 0, {{C::Socket, 3}}), "10.40.0.1", S::NoAnswer},
        {"SERVFAIL mostly", window(2, 0, 0, {{C::ServerFailure, 3}, {C::Timeout, 1}}),
         "10.40.0.1", S::Failing},
        {"NXDOMAIN", window(0, 0, 0, {{C::NoSuchName, 4}}), "10.40.0.1", S::Failing},
        {"under half", window(3, 0, 1, {{C::Timeout, 3}}), "10.40.0.1", S::Watch},
        {"too few", window(0, 0, 0, {{C::Timeout, 2}}), "10.40.0.1", S::Watch},
        {"one odd time-out", window(20, 0, 0, {{C::Timeout, 1}}), "10.40.0.1", S::Fine},
        {"unknown verdicts count as answers", window(0, 0, 4, {{C::Timeout, 3}}), "10.40.0.1",
         S::Watch},
        {"mismatches outnumber failures", window(0, 5, 0, {{C::Timeout, 3}}), "10.40.0.1",
         S::Flagged},
        {"failures outnumber mismatches", window(0, 3, 0, {{C::Timeout, 4}}), "10.40.0.1",
         S::NoAnswer},
        {"a public resolver that fails", window(0, 0, 0, {{C::Timeout, 3}}), "8.8.8.8", S::Public},
        {"a public resolver that mismatches", window(0, 3, 0, {}), "8.8.8.8", S::Public},
        {"a public resolver with one mismatch", window(5, 1, 0, {}), "8.8.8.8", S::Watch},
        {"the system resolver", window(0, 9, 0, {{C::Timeout, 9}}), "", S::Fine},
    };
    // Failures are measured against all reports. "SERVFAIL mostly" has 4 failures in 6 reports,
    // about 67 %, and server failures lead 3 to 1, hence Failing. "under half" has 3 in 7, since
    // the unknown verdict counts in the total, hence Watch.
    for (const Case& c : cases)
        EXPECT_EQ(judgeResolver(rule, c.w, resolverKind(rule, c.address)), c.state) << c.what;
    // A tie of two against two goes to Timeout, so the named cause is settled even when the counts
    // are equal.
    EXPECT_EQ(dominantCause(window(0, 0, 0, {{C::Timeout, 2}, {C::ServerFailure, 2}})),
              C::Timeout);
    EXPECT_EQ(dominantCause(window(0, 0, 0, {})), C::None);
    EXPECT_TRUE(isFlagged(S::NoAnswer));
    EXPECT_FALSE(isFlagged(S::Public));
    // A lower rank is the more pressing state: Failing before Public, Public before Watch.
    EXPECT_LT(stateRank(S::Failing), stateRank(S::Public));
    EXPECT_LT(stateRank(S::Public), stateRank(S::Watch));
}

TEST(PublicResolvers, NamesAddressesInAnyFormAndRefusesBadLines) {
    PublicResolvers list;
    std::string error;
    ASSERT_TRUE(parsePublicResolvers("address,name\n8.8.8.8,Google\n2001:4860:4860::8888,Google\n",
                                     "p.csv", list, error))
        << error;
    ASSERT_NE(publicResolverName(list, "8.8.8.8"), nullptr);
    // The written-out zeros and the "::" of the list are one address, so the lookup must compare
    // addresses and not their text.
    EXPECT_EQ(*publicResolverName(list, "2001:4860:4860:0:0:0:0:8888"), "Google");
    EXPECT_EQ(publicResolverName(list, "8.8.8.9"), nullptr);
    // Text that is no address gives null, just as an unlisted address does.
    EXPECT_EQ(publicResolverName(list, "not an address"), nullptr);
    EXPECT_FALSE(parsePublicResolvers("8.8.8,Google\n", "p.csv", list, error));
    EXPECT_EQ(error, "p.csv:1: not an IP address: \"8.8.8,Google\"");
    EXPECT_FALSE(parsePublicResolvers("8.8.8.8,\n", "p.csv", list, error));
}

// SOURCE_DIR must be defined by the build as a string literal, since it is joined to the path at
// compile time.
TEST(PublicResolvers, TheShippedListReads) {
    PublicResolvers list;
    std::string error;
    ASSERT_TRUE(loadPublicResolvers(SOURCE_DIR "/collector/dist/public-resolvers.csv", list, error))
        << error;
    for (const char* address : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "114.114.114.114", "223.5.5.5",
                                "119.29.29.29", "2001:4860:4860::8888", "2606:4700:4700::1111"})
        EXPECT_NE(publicResolverName(list, address), nullptr) << address;
}

// The zone is the process's; these tests set it and put back what was there.
class LocalTime : public ::testing::Test {
  protected:
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // TZ is remembered apart from an empty one, as the two can mean different zones.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had = tz != nullptr;
        if (had) saved = tz;
    }
    // Runs after a failed ASSERT as well, so a test that stops halfway does not leave its zone to
    // the next one.
    void TearDown() override {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read TZ again; changing the variable alone need not change the zone
        // in use.
        tzset();
    }
    bool had = false;
    std::string saved;
};

TEST_F(LocalTime, ShowsStoredUtcInTheZone) {
    std::string error;
    ASSERT_TRUE(useTimeZone("Asia/Shanghai", error)) << error;
    EXPECT_EQ(timeZoneName(), "Asia/Shanghai");
    EXPECT_EQ(localMinute("2026-12-16T06:03:05.123Z"), "2026-12-16 14:03");
    // 16:00 UTC plus 8 hours is 00:00 on the 17th; a millisecond earlier, tested below, is still
    // the 16th.
    EXPECT_EQ(localDay("2026-12-16T16:00:00.000Z"), "2026-12-17");  // past local midnight
    // The same second again, and once the zone has changed.
    EXPECT_EQ(localDay("2026-12-16T16:00:00.999Z"), "2026-12-17");
    EXPECT_EQ(localDay("2026-12-16T15:59:59.999Z"), "2026-12-16");
    ASSERT_TRUE(useTimeZone("America/New_York", error)) << error;
    EXPECT_EQ(localDay("2026-12-16T15:59:59.999Z"), "2026-12-16");
    EXPECT_EQ(localDay("2026-12-17T03:00:00.000Z"), "2026-12-16");
    ASSERT_TRUE(useTimeZone("Asia/Shanghai", error)) << error;
    // The same instant as two lines above: 22:00 on the 16th in New York but 11:00 on the 17th in
    // Shanghai, so a day worked out for the former zone must not be reused.
    EXPECT_EQ(localDay("2026-12-17T03:00:00.000Z"), "2026-12-17");
    EXPECT_EQ(isoLocal("2026-12-16T06:03:05.123Z"), "2026-12-16T14:03:05.123+08:00");
    // An offset that is not whole hours, so the minutes have to be shifted and printed too.
    ASSERT_TRUE(useTimeZone("Asia/Kolkata", error)) << error;
    EXPECT_EQ(isoLocal("2026-12-16T06:03:05.000Z"), "2026-12-16T11:33:05.000+05:30");
    ASSERT_TRUE(useTimeZone("America/New_York", error)) << error;
    EXPECT_EQ(isoLocal("2026-07-01T12:00:00.000Z"), "2026-07-01T08:00:00.000-04:00");  // summer
    EXPECT_EQ(isoLocal("2026-12-01T12:00:00.000Z"), "2026-12-01T07:00:00.000-05:00");
    // Malformed or impossible times give an empty string: no time part, month 13, 30 February, or
    // a space in place of the T.
    for (const char* bad : {"", "2026-12-16", "2026-13-01T00:00:00.000Z", "2026-02-30T00:00:00Z",
                            "2026-12-16 06:03:05.123Z"})
        EXPECT_EQ(localMinute(bad), "") << bad;
}

TEST_F(LocalTime, LocalDaysBecomeUtcRangesAcrossChangesOfOffset) {
    std::string error;
    ASSERT_TRUE(useTimeZone("America/New_York", error)) << error;
    std::string from, to;
    // 2026-03-08 has 23 hours there: the clocks go forward.
    ASSERT_TRUE(utcRangeOfLocalDays("2026-03-08", "2026-03-08", from, to));
    // Midnight is at UTC-5 when the day starts and at UTC-4 when it ends, so the range runs from
    // 05:00 to 04:00 UTC, 23 hours. Adding a fixed 24 hours would overshoot by one.
    EXPECT_EQ(from, "2026-03-08T05:00:00.000Z");
    EXPECT_EQ(to, "2026-03-09T04:00:00.000Z");
    // An empty first day leaves that side open, and the range ends at the midnight that follows
    // the last day.
    ASSERT_TRUE(utcRangeOfLocalDays("", "2026-12-31", from, to));
    EXPECT_EQ(from, "");
    EXPECT_EQ(to, "2027-01-01T05:00:00.000Z");
    EXPECT_FALSE(utcRangeOfLocalDays("2026-02-29", "", from, to));
    EXPECT_EQ(addDays("2028-02-28", 1), "2028-02-29");
    EXPECT_EQ(addDays("2026-01-01", -1), "2025-12-31");
    EXPECT_EQ(addDays("bad", 1), "");
    EXPECT_TRUE(validDay("2028-02-29"));
    EXPECT_FALSE(validDay("2026-02-29"));
}

// Besides an unknown zone, names that could lead out of the zone directory, an absolute path, a
// name with a space and a table file such as zone.tab are refused with the same message.
TEST_F(LocalTime, RefusesNamesOutsideTheZoneDatabase) {
    std::string error;
    for (const char* bad :
         {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Asia/Shang hai", "zone.tab"}) {
        EXPECT_FALSE(useTimeZone(bad, error)) << bad;
        EXPECT_NE(error.find("unknown time zone"), std::string::npos);
    }
    EXPECT_TRUE(useTimeZone("", error));
}

}  // namespace
}  // namespace collector
