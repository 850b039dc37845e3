// The operator's CSV files as operators write them: RFC 4180 records, and the prefix table read
// from them, with every refusal naming the source, the line and its text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "csv_reader.h"
#include "prefix_table.h"

namespace collector {
namespace {

// What the CSV tests compare of a record. The defaulted equality lets EXPECT_EQ check a whole
// vector at once, so a missing, extra or misplaced record fails as well.
struct ReadRecord {
    std::size_t line;
    std::vector<std::string> fields;
    bool operator==(const ReadRecord&) const = default;
};

// Reads text to its end and returns the good records. A malformed one becomes "line reason text"
// in errors, or is dropped silently when errors is null, so a test that expects refusals must pass
// it.
std::vector<ReadRecord> records(std::string_view text, std::vector<std::string>* errors = nullptr) {
    std::vector<ReadRecord> out;
    CsvReader reader(text);
    CsvRecord record;
    std::string error;
    // The same record and error are reused by each call, so their contents are copied out before
    // the next read. Only End stops the loop; a malformed record does not.
    for (CsvRead read; (read = nextCsvRecord(reader, record, error)) != CsvRead::End;) {
        if (read == CsvRead::Record) {
            out.push_back({record.line, record.fields});
        } else if (errors != nullptr) {
            errors->push_back(std::to_string(record.line) + " " + error + " " +
                              std::string(record.text));
        }
    }
    return out;
}

TEST(CsvReader, ReadsQuotedFieldsLineEndsAndCommentsWithTheLineEachBeganOn) {
    const std::vector<ReadRecord> expected = {
        {2, {"a", "b,c", "say \"hi\""}},
        {4, {"two\r\nlines", ""}},
        {6, {"", "", ""}},
        {7, {" spaced ", "quoted after spaces"}},
        {8, {"last"}},
    };
    EXPECT_EQ(records("\xEF\xBB\xBF# comment \"with a quote\r\n"
                      "a,\"b,c\",\"say \"\"hi\"\"\"\r\n"
                      "   \r\n"
                      "\"two\r\nlines\",\n"
                      ",,\n"
                      " spaced , \"quoted after spaces\" \n"
                      "last"),
              expected);
}

TEST(CsvReader, NamesAMalformedRecordAndGoesOnAtTheNextLine) {
    std::vector<std::string> errors;
    const auto read = records(
        "a,b\"c\n"
        "\"x\"y,z\n"
        "good,1\n"
        "\"never closed,2\nmore\n",
        &errors);
    EXPECT_EQ(read, (std::vector<ReadRecord>{{3, {"good", "1"}}}));
    // The unclosed quote takes in the rest of the text, so "more" belongs to that refusal and is
    // no record of its own.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "1 a quote inside a field that is not quoted a,b\"c",
                          "2 text after a closing quote \"x\"y,z",
                          "4 a quoted field is not closed \"never closed,2\nmore",
                      }));
}

TEST(PrefixTable, ReadsTheFilesOperatorsWrite) {
    struct Case {
        const char* name;
        const char* csv;
        std::vector<std::pair<const char*, const char*>> lookups;  // address, carrier ("": none)
        std::size_t blocks;
    };
    // Without a header the first column is the block and the second the label; with one, the
    // columns are found by name, in any order and letter case. The IPv4-mapped row is looked up by
    // its plain IPv4 address.
    const Case cases[] = {
        {"header in capitals", "CIDR,Label\n203.0.113.0/24,电信\n", {{"203.0.113.9", "电信"}}, 1},
        {"comment before the header",
         "# from the carriers' lists\ncidr,label\n203.0.113.0/24,电信\n",
         {{"203.0.113.9", "电信"}},
         1},
        {"a third column is not part of the label",
         "cidr,label,note\n203.0.113.0/24,电信,备注\n",
         {{"203.0.113.9", "电信"}},
         1},
        {"a third column without a header",
         "203.0.113.0/24,电信,备注\n",
         {{"203.0.113.9", "电信"}},
         1},
        {"columns found by name",
         "note,Label,CIDR\nx,联通,198.51.100.0/24\n",
         {{"198.51.100.1", "联通"}},
         1},
        {"quoted label with a comma and quotes",
         "203.0.113.0/24,\"电信,北京\"\n198.51.100.0/24,\"教育网 \"\"CERNET\"\"\"\n",
         {{"203.0.113.9", "电信,北京"}, {"198.51.100.1", "教育网 \"CERNET\""}},
         2},
        {"CRLF, a blank line and a byte-order mark",
         "\xEF\xBB\xBF"
         "cidr,label\r\n\r\n203.0.113.0/24,电信\r\n",
         {{"203.0.113.9", "电信"}},
         1},
        {"spaces around the cells", " 203.0.113.0/24 ,  电信 \n", {{"203.0.113.9", "电信"}}, 1},
        {"a bare address is a block of one",
         "203.0.113.7,联通\n2001:db8::1,移动\n::ffff:198.51.100.1,电信\n",
         {{"203.0.113.7", "联通"},
          {"203.0.113.8", ""},
          {"2001:db8::1", "移动"},
          {"2001:db8::2", ""},
          {"198.51.100.1", "电信"}},
         3},
        {"no header, no comments", "2001:db8::/32,移动\n", {{"2001:db8:1::5", "移动"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrefixTable table;
        std::vector<std::string> errors;
        // Stops the test at the first row refused, since lookups in an unfilled table would only
        // add noise.
        ASSERT_TRUE(parsePrefixTable(c.csv, "t.csv", table, errors)) << errors.front();
        EXPECT_EQ(table.size, c.blocks);
        for (const auto& [address, carrier] : c.lookups) {
            // The parsed address is dereferenced unchecked, so each lookup in the rows must be a
            // valid address. No match turns into "", the rows' mark for none.
            EXPECT_EQ(lookupCarrier(table, *netcheck::parseIP(address)).value_or(""), carrier)
                << address;
        }
    }
}

TEST(PrefixTable, EachRefusalNamesTheSourceTheLineAndTheText) {
    struct Case {
        const char* csv;
        std::vector<const char*> errors;  // each, in order, must hold these parts
    };
    const Case cases[] = {
        {"cidr,label\n203.0.113.7/24,电信\n",
         {"t.csv:2: 203.0.113.7/24 has host bits set (the block holding it is 203.0.113.0/24): "
          "\"203.0.113.7/24,电信\""}},
        {"2001:db8::1/32,移动\n",
         {"t.csv:1: 2001:db8::1/32 has host bits set (the block holding "
          "it is 2001:db8::/32)"}},
        {"203.0.113.0/24,\n", {"t.csv:1: no label: \"203.0.113.0/24,\""}},
        {"203.0.113.0/24\n", {"t.csv:1: no label: \"203.0.113.0/24\""}},
        {"203.0.113.0/33,联通\n",
         {"t.csv:1: \"203.0.113.0/33\" is not a CIDR block or an address: "
          "\"203.0.113.0/33,联通\""}},
        {"电信,203.0.113.0/24\n", {"t.csv:1: \"电信\" is not a CIDR block"}},
        {",电信\n", {"t.csv:1: no CIDR block: \",电信\""}},
        {"network,carrier\n203.0.113.0/24,电信\n",
         {"t.csv:1: \"network\" is not a CIDR block or an address: \"network,carrier\""}},
        {"CIDR,carrier\n203.0.113.0/24,电信\n",
         {"t.csv:1: the header names no label column: \"CIDR,carrier\""}},
        {"203.0.113.0/24,电\"信\n",
         {"t.csv:1: a quote inside a field that is not quoted: \"203.0.113.0/24,电\\\"信\""}},
        {"203.0.113.0/24,\"电信\" 备注\n", {"t.csv:1: text after a closing quote"}},
        // Every bad line is named, each with its own number, past comments and a record that
        // spans two lines.
        {"# header next\ncidr,label\n203.0.113.0/24,\"电信\n备注\"\n\n198.51.100.1/24,联通\n"
         "2001:db8::/32,移动\nbad\n",
         {"t.csv:6: 198.51.100.1/24 has host bits set", "t.csv:8: \"bad\" is not a CIDR block"}},
        {"203.0.113.0/24,\"电信\n198.51.100.0/24,联通\n",
         {"t.csv:1: a quoted field is not closed: \"203.0.113.0/24,\\\"电信\\n198.51.100.0/24,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        PrefixTable table;
        table.size = 42;
        std::vector<std::string> errors;
        EXPECT_FALSE(parsePrefixTable(c.csv, "t.csv", table, errors));
        EXPECT_EQ(table.size, 42u) << "a refused table must leave the one given untouched";
        // The counts must agree before the loop uses one index for both lists, and this also
        // catches a refusal no row expects.
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
    }
}

TEST(PrefixTable, AFileOfNothingButBadLinesGivesABoundedList) {
    std::string csv;
    // Line i + 1 holds "x" and i, which is no block, so all 250 lines are refused.
    for (int i = 0; i < 250; ++i) csv += "x" + std::to_string(i) + ",电信\n";
    PrefixTable table;
    std::vector<std::string> errors;
    EXPECT_FALSE(parsePrefixTable(csv, "t.csv", table, errors));
    // The list holds one entry for each of the first kMaxTableErrors bad lines, then one that
    // counts the rest. The two checks below fix that limit at 100: the last named line is 100, and
    // 250 - 100 leaves 150.
    ASSERT_EQ(errors.size(), kMaxTableErrors + 1);
    EXPECT_NE(errors[kMaxTableErrors - 1].find("t.csv:100: "), std::string::npos);
    EXPECT_EQ(errors.back(), "t.csv: 150 more bad lines");
}

TEST(PrefixTable, CountsTheBlocksOfEachLabel) {
    PrefixTable table;
    std::vector<std::string> errors;
    ASSERT_TRUE(
        parsePrefixTable("203.0.113.0/24,电信\n198.51.100.0/24,联通\n2001:db8::/32,电信\n"
                         "203.0.113.0/24,电信\n",
                         "t.csv", table, errors));
    EXPECT_EQ(blocksPerLabel(table),
              (std::map<std::string, std::size_t>{{"电信", 2}, {"联通", 1}}));
}

}  // namespace
}  // namespace collector
