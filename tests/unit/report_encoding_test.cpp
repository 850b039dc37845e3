#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_wire.h"
#include "report.h"

namespace netcheck {
namespace {

std::string jsonQuoted(std::string_view text) {
    std::string out;
    appendJSONString(out, text);
    return out;
}

TEST(JSONString, EscapesLikeTheServiceExpects) {
    struct {
        std::string in, want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"/ \x7f 中文 \U0001F600", "\"/ \x7f 中文 \U0001F600\""},  // unchanged
        {"a\xff\xfe"
         "b",
         R"("a\ufffd\ufffdb")"},
        {"\xe4\xb8", R"("\ufffd\ufffd")"},            // truncated sequence
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
        {"\ufffd", "\"\ufffd\""},                     // a real U+FFFD passes through
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << c.in;
}

TEST(EncodeReport, EightMembersInOrderCompact) {
    ClientData report{"清华<大学>&",
                      "10.1.2.3",
                      "",
                      "10.0.0.53, 10.0.0.54",
                      "en0|10.1.2.3|10.0.0.53,10.0.0.54",
                      "Kernel IP routing table\nDestination\tGateway\n",
                      "en0 (10.1.2.3)",
                      "解析失败: lookup x on 10.0.0.53:53: i/o timeout"};
    EXPECT_EQ(encodeReport(report),
              R"j({"school":"清华\u003c大学\u003e\u0026","local_ip":"10.1.2.3","public_ip":"",)j"
              R"j("configured_dns":"10.0.0.53, 10.0.0.54",)j"
              R"j("interfaces_info":"en0|10.1.2.3|10.0.0.53,10.0.0.54",)j"
              R"j("routes":"Kernel IP routing table\nDestination\tGateway\n",)j"
              R"j("outbound_if":"en0 (10.1.2.3)",)j"
              R"j("c4_result":"解析失败: lookup x on 10.0.0.53:53: i/o timeout"})j");
}

TEST(EncodeReport, AllProbesFailedStillCarriesEveryKey) {
    ClientData report{"未知学校", "", "", "", "", "无法获取路由表", "", "解析失败: no such host"};
    auto decoded = nlohmann::json::parse(encodeReport(report));
    ASSERT_EQ(decoded.size(), 8u);
    for (const char* key : {"school", "local_ip", "public_ip", "configured_dns", "interfaces_info",
                            "routes", "outbound_if", "c4_result"})
        EXPECT_TRUE(decoded.at(key).is_string()) << key;
    EXPECT_EQ(decoded["routes"], "无法获取路由表");
}

}  // namespace
}  // namespace netcheck
