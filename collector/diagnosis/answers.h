// The test-domain answers in a report's c4_result, as the agent writes them: "address (label)"
// entries joined by ", ", or "解析失败: " and the resolver's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct Answer {
    std::string address;  // canonical text (formatIP)
    std::string carrier;  // the agent's label, e.g. "电信"
};

struct ProbeAnswers {
    bool failed = false;  // the probe failed, or the text holds no answer at all
    std::vector<Answer> answers;
};

// Entries that do not parse (not an address, no label) are left out; a text with none left
// counts as failed, since there is nothing to judge.
ProbeAnswers parseAnswers(std::string_view c4Result);

// The answers written back as "address (carrier), ...".
std::string answersText(const std::vector<Answer>& answers);

}  // namespace collector
