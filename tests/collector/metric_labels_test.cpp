// Label values made from texts reports choose: whole when they fit, else cut at a character
// boundary and ended with the whole text's hash, never over the bound, always valid UTF-8.
#include <gtest/gtest.h>

#include "metric_labels.h"
#include "text.h"

namespace collector_test {
namespace {

using collector::metricLabel;

TEST(MetricLabels, CutAtACharacterAndEndedWithTheHashOnlyWhenTheyDoNotFit) {
    std::string wide;
    for (int i = 0; i < 30; ++i) wide += "学";  // 90 bytes
    const struct {
        std::string text;
        bool force;
        std::string label;
    } cases[] = {
        {"实验小学", false, "实验小学"},
        {std::string(64, 'a'), false, std::string(64, 'a')},
        {std::string(65, 'a'), false, std::string(55, 'a') + "~0000abcd"},
        // 55 bytes would split the nineteenth character: 54 bytes of 18 are kept.
        {wide, false, wide.substr(0, 54) + "~0000abcd"},
        {"a\xff" "b", false, "a\xEF\xBF\xBD" "b"},
        {"实验小学", true, "实验小学~0000abcd"},
    };
    for (const auto& c : cases) {
        const std::string label = metricLabel(c.text, 64, 0xffff0000abcdULL, c.force);
        EXPECT_EQ(label, c.label) << c.text;
        EXPECT_LE(label.size(), 64u);
        EXPECT_EQ(netcheck::toValidUTF8(label), label);
    }
    // Texts that share their first bytes differ by their hashes.
    EXPECT_NE(metricLabel(wide + "一", 64, 1), metricLabel(wide + "二", 64, 2));
}

}  // namespace
}  // namespace collector_test
