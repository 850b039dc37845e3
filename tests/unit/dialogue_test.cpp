/*
 * Pins down the text handling around the dialogue: reading a school name from a stream, picking
 * DNS servers out of the interface records, and laying out the summary. Input comes from memory
 * streams and hand-written records, so no terminal or network is involved. Expected strings are
 * compared exactly, which makes spacing and line breaks in the summary part of the contract.
 */
#include "dialogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace netcheck {
namespace {

using Strings = std::vector<std::string>;

// fmemopen reads straight from the buffer it is given, so data is declared before f: destruction
// runs in reverse, and the stream closes before its buffer goes.
std::string readFrom(const std::string& input) {
    // fmemopen cannot open an empty buffer portably; an empty input is a file at its end.
    std::string data = input.empty() ? std::string(1, 'x') : input;
    std::unique_ptr<FILE, int (*)(FILE*)> f(fmemopen(data.data(), data.size(), "r"), &std::fclose);
    if (input.empty()) std::fgetc(f.get());
    return readSchoolName(f.get());
}

// Trimming covers the carriage return and the ideographic space U+3000, not just ASCII blanks. The
// last case passes its length of 4 explicitly, since a plain literal would end at the NUL; the NUL
// must survive inside the name.
TEST(ReadSchoolName, TrimsOneLine) {
    struct {
        std::string input, want;
    } cases[] = {
        {"  清华大学 \r\n", "清华大学"},
        {"北京大学\u3000\n", "北京大学"},
        {"No Newline", "No Newline"},
        {"first\nsecond\n", "first"},
        {"\n", ""},
        {"", ""},
        {std::string("a\0b\n", 4), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(readFrom(c.input), c.want) << c.input;
}

TEST(ReadSchoolName, LineLongerThanAnyBuffer) {
    std::string line(10 * 1024 * 1024, 'x');
    EXPECT_EQ(readFrom(" " + line + " \n"), line);
}

TEST(MergeNameServers, FirstSeenOrderEachOnce) {
    std::vector<InterfaceDetails> records = {
        {"en0", {"10.1.2.3"}, {"10.0.0.53", "10.0.0.53", "", "10.0.0.54"}},
        {"en1", {"10.2.0.1"}, {"10.0.0.54", "10.0.0.55"}},
    };
    EXPECT_EQ(mergeNameServers(records), (Strings{"10.0.0.53", "10.0.0.54", "10.0.0.55"}));
    EXPECT_TRUE(mergeNameServers({}).empty());
}

// The interface name is what stands before " (", or the whole text when there is no bracket. It
// must match in full: "en" does not select en0. For en1 the first record has no servers, so the
// search goes on to the next en1 record and takes 10.0.0.99.
TEST(ChooseProbeServer, FirstServerOfTheOutboundInterface) {
    std::vector<InterfaceDetails> records = {
        {"en0", {"10.1.2.3"}, {"10.0.0.53"}},
        {"en1", {"10.2.0.1"}, {}},
        {"en1", {"10.2.0.2"}, {"10.0.0.99", "10.0.0.98"}},
    };
    struct {
        std::string outbound, want;
    } cases[] = {
        {"en0 (10.1.2.3)", "10.0.0.53"},
        {"en1 (10.2.0.2)", "10.0.0.99"},  // a matching record without servers does not end it
        {"未知 (10.8.0.2)", ""},
        {"en0", "10.0.0.53"},
        {"", ""},
        {"en (10.1.2.3)", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseProbeServer(records, c.outbound), c.want) << c.outbound;
}

// Unlike the merged list, the summary repeats a record's servers as they are, duplicates included.
// An interface without servers still gets its DNS line, with the space after the colon.
TEST(FormatSummary, ExactLayout) {
    ClientData report{"清华大学", "10.1.2.3", "203.0.113.7",    "10.0.0.53",
                      "",         "",         "en0 (10.1.2.3)", "112.0.0.139 (移动)"};
    std::vector<InterfaceDetails> records = {
        {"en0", {"10.1.2.3", "10.1.2.4"}, {"10.0.0.53", "10.0.0.53"}},
        {"en7", {"10.8.0.2"}, {}},
    };
    EXPECT_EQ(formatSummary(report, records, "c4.example.net"),
              "\n"
              "学校名称:      清华大学\n"
              "本地配置 IP:      en0 (10.1.2.3)\n"
              "NAT出口 IP:       203.0.113.7\n"
              "DNS拨测多线域名c4.example.net结果:  112.0.0.139 (移动)\n"
              "DNS配置信息:\n"
              "  > en0\n"
              "    IP:  10.1.2.3, 10.1.2.4\n"
              "    DNS: 10.0.0.53, 10.0.0.53\n"
              "  > en7\n"
              "    IP:  10.8.0.2\n"
              "    DNS: \n"
              "\n"
              "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
              "正在上报至服务器...\n");
    // With empty data the labels and the DNS heading remain, and the interface block shrinks to
    // nothing before the blank line.
    EXPECT_EQ(formatSummary(ClientData{}, {}, "d"),
              "\n学校名称:      \n本地配置 IP:      \nNAT出口 IP:       \n"
              "DNS拨测多线域名d结果:  \nDNS配置信息:\n\n"
              "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n正在上报至服务器...\n");
}

}  // namespace
}  // namespace netcheck
