// The report check on its own: the bodies a fast parser could wrongly let through, and that a
// body is read the same whether or not it comes with the spare room to be read in place.
#include <gtest/gtest.h>

#include <string>

#include "report_check.h"

namespace collector {
namespace {

std::string report(const std::string& school, const std::string& after = "") {
    return R"({"school":")" + school +
           R"(","local_ip":"10.1.2.3","public_ip":"203.0.113.7","configured_dns":"10.0.0.53",)"
           R"("interfaces_info":"en0","routes":"r","outbound_if":"en0","c4_result":"x")" +
           after + "}";
}

// The body as the server hands it over (room to spare after its end) and as a plain string
// without that room.
std::string padded(const std::string& body) {
    std::string out;
    out.reserve(body.size() + kReportCheckPadding);
    out = body;
    return out;
}
std::string unpadded(const std::string& body) {
    std::string out = body;
    out.shrink_to_fit();
    return out;
}

struct Case {
    const char* name;
    std::string body;
    const char* reason;  // "" when accepted
    const char* school;  // the decoded school when accepted
};

TEST(ReportCheck, RefusesWhatIsNotAReportWithItsReasonAndDecodesWhatIs) {
    const std::vector<Case> cases = {
        {"plain", report("a"), "", "a"},
        {"escapes decoded", report(R"(\u00e9\n\/\ud83d\ude00)"), "", "\u00e9\n/\U0001F600"},
        {"escaped key", R"({"sch\u006fol":"z",)" + report("a").substr(14), "", "z"},
        {"white space around", " \n" + report("a") + " \t\r\n", "", "a"},
        {"byte-order mark", "\xEF\xBB\xBF" + report("a"), "", "a"},
        {"raw line feed in a string", report("a\nb"), "body is not valid JSON (error at byte 13)",
         ""},
        {"raw control byte in a string", report("\x01"),
         "body is not valid JSON (error at byte 12)", ""},
        {"lone high surrogate", report(R"(\ud800)"), "body is not valid JSON (error at byte 18)",
         ""},
        {"lone low surrogate", report(R"(\uDFFF)"), "body is not valid JSON (error at byte 17)",
         ""},
        {"unknown escape", report(R"(\x)"), "body is not valid JSON (error at byte 13)", ""},
        {"invalid UTF-8", report("\xff"), "body is not valid JSON (error at byte 12)", ""},
        {"trailing comma", report("a", ","), "body is not valid JSON (error at byte 165)", ""},
        {"second value after it", report("a") + "{}", "body is not valid JSON (error at byte 165)",
         ""},
        {"a word after it", report("a") + " x", "body is not valid JSON (error at byte 166)", ""},
        {"unbalanced bracket after it", report("a") + "]",
         "body is not valid JSON (error at byte 165)", ""},
        // The event-driven parser took a NUL for the end of its input and let this through.
        {"text after a NUL after it", report("a") + std::string("\0{\"x\":1}", 8),
         "body is not valid JSON (error at byte 165)", ""},
        {"NUL after it", report("a") + std::string(1, '\0'),
         "body is not valid JSON (error at byte 165)", ""},
        {"extra member", report("a", R"(,"x":"1")"),
         "unexpected member (a report has exactly the eight report keys)", ""},
        {"duplicate member", report("a", R"(,"school":"b")"), "duplicate member \"school\"", ""},
        {"number member", report("a", R"(,"x":1)"),
         "unexpected member (a report has exactly the eight report keys)", ""},
        {"missing member", R"({"school":"a"})", "missing member \"local_ip\"", ""},
        {"not an object", R"(["a"])", "body must be a JSON object", ""},
        {"empty", "", "body is not valid JSON (error at byte 1)", ""},
    };
    for (const Case& c : cases) {
        for (const bool room : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (room ? ", read in place" : ", copied"));
            const std::string body = room ? padded(c.body) : unpadded(c.body);
            CheckedReport out;
            std::string reason;
            const bool ok = checkReport(body, out, reason);
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(ok, *c.reason == '\0');
            if (ok) {
                EXPECT_EQ(out[ReportField::School], c.school);
                EXPECT_EQ(out[ReportField::C4Result], "x");
            }
        }
    }
}

TEST(ReportCheck, ReadsSmallReportsRightAfterALargeOne) {
    // The parser a thread keeps lets go of its buffers after a large body; the next body must
    // not be read from what is left of them.
    const std::string large = padded(report(std::string(900 * 1024, 'L')));
    CheckedReport out;
    std::string reason;
    ASSERT_TRUE(checkReport(large, out, reason)) << reason;
    EXPECT_EQ(out[ReportField::School].size(), 900u * 1024);
    for (const char* school : {"b", "c"}) {
        ASSERT_TRUE(checkReport(padded(report(school)), out, reason)) << reason;
        EXPECT_EQ(out[ReportField::School], school);
    }
    EXPECT_FALSE(checkReport(padded(report("a", ",")), out, reason));
    EXPECT_EQ(reason, "body is not valid JSON (error at byte 165)");
}

}  // namespace
}  // namespace collector
