/*
 * Turns a c4_result text into address and label pairs and back again. The text is cut at each ", "
 * and every piece is parsed on its own, so one bad piece is dropped without losing its neighbours.
 */
#include "answers.h"

#include "ip_text.h"
#include "text.h"

namespace collector {

namespace {

constexpr std::string_view kFailedPrefix = "解析失败";

bool parseEntry(std::string_view entry, Answer& out) {
    entry = netcheck::trimSpace(entry);
    const std::size_t open = entry.find(" (");
    // A size of at least open + 3 keeps the label length below from wrapping under zero.
    if (open == std::string_view::npos || entry.size() < open + 3 || entry.back() != ')')
        return false;
    const auto ip = netcheck::parseIP(entry.substr(0, open));
    const std::string_view label = entry.substr(open + 2, entry.size() - open - 3);
    if (!ip || label.empty()) return false;
    out.address = netcheck::formatIP(*ip);
    out.carrier = netcheck::toValidUTF8(label);
    return true;
}

}  // namespace

ProbeAnswers parseAnswers(std::string_view c4Result) {
    ProbeAnswers result;
    const std::string_view text = netcheck::trimSpace(c4Result);
    if (text.substr(0, kFailedPrefix.size()) == kFailedPrefix) {
        result.failed = true;
        return result;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(", ", start);
        if (end == std::string_view::npos) end = text.size();
        Answer answer;
        if (parseEntry(text.substr(start, end - start), answer))
            result.answers.push_back(std::move(answer));
        // After the last piece start is size + 2, which ends the loop.
        start = end + 2;
    }
    result.failed = result.answers.empty();
    return result;
}

std::string answersText(const std::vector<Answer>& answers) {
    std::vector<std::string> parts;
    for (const Answer& a : answers) parts.push_back(a.address + " (" + a.carrier + ")");
    return netcheck::join(parts, ", ");
}

}  // namespace collector
