#include <gtest/gtest.h>

#include "public_ip.h"

namespace netcheck {
namespace {

TEST(DecodePublicIP, TableOfReplyBodies) {
    struct {
        std::string body, want;
    } cases[] = {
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
    for (const auto& c : cases) EXPECT_EQ(decodePublicIP(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace netcheck
