/*
 * Sorts the text of a probe result into one of a fixed set of failure causes, and converts causes
 * to and from codes, labels and stored numbers. Classification trims the text, separates answers
 * from failures by a prefix, and searches the last part of a failure for known phrases. The
 * conversions use the enum value as an index, so the enum and both tables must keep the same
 * order.
 */
#include "failure_cause.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "answers.h"
#include "text.h"

namespace collector {

namespace {

constexpr std::string_view kFailedPrefix = "解析失败";

// Indexed by the enum value: entry 2, "nxdomain", belongs to NoSuchName. A cause added to the enum
// needs an entry at the same place in both tables, and kFailureCauses raised; an entry left out
// would be a null pointer.
constexpr std::array<const char*, kFailureCauses> kCodes = {
    "", "timeout", "nxdomain", "servfail", "no_address", "socket", "other"};
constexpr std::array<const char*, kFailureCauses> kLabels = {
    "", "超时无响应", "域名不存在", "服务器故障", "无地址", "连接失败", "其他错误"};

// The resolver's own words, each with the cause it names. The agent's c-ares path writes the
// first of each group; the others are what the system resolver (getaddrinfo) and older agents
// write for the same cause. Matched without regard to letter case.
struct Phrase {
    std::string_view words;
    FailureCause cause;
};
// The first phrase found wins, so order decides when a text holds several: "socket timed out" is
// Timeout, because "socket" comes last. Phrases must be in lower case, as the text is lowered
// before the search.
constexpr Phrase kPhrases[] = {
    {"i/o timeout", FailureCause::Timeout},
    {"timeout", FailureCause::Timeout},
    {"timed out", FailureCause::Timeout},
    {"no such host", FailureCause::NoSuchName},
    {"name or service not known", FailureCause::NoSuchName},
    {"nodename nor servname provided", FailureCause::NoSuchName},
    {"domain name not found", FailureCause::NoSuchName},
    {"nxdomain", FailureCause::NoSuchName},
    {"server misbehaving", FailureCause::ServerFailure},
    {"servfail", FailureCause::ServerFailure},
    {"refused the query", FailureCause::ServerFailure},
    {"non-recoverable failure", FailureCause::ServerFailure},
    {"no suitable address found", FailureCause::NoAddress},
    {"no address associated", FailureCause::NoAddress},
    {"answer with no data", FailureCause::NoAddress},
    {"connection refused", FailureCause::Socket},
    {"invalid server address", FailureCause::Socket},
    {"network is unreachable", FailureCause::Socket},
    {"could not contact dns servers", FailureCause::Socket},
    {"socket", FailureCause::Socket},
};

std::string lowered(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned because tolower is undefined for negative values, which the bytes
    // of Chinese text would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

FailureCause failureCauseOf(std::string_view c4Result) {
    const std::string_view text = netcheck::trimSpace(c4Result);
    if (text.empty()) return FailureCause::NoAddress;
    if (!text.starts_with(kFailedPrefix))
        return parseAnswers(text).failed ? FailureCause::Other : FailureCause::None;
    // The cause is the last part: the name and the server before it may hold anything.
    const std::size_t colon = text.rfind(": ");
    const std::string cause =
        lowered(colon == std::string_view::npos ? text : text.substr(colon + 2));
    for (const Phrase& p : kPhrases)
        if (cause.find(p.words) != std::string::npos) return p.cause;
    return FailureCause::Other;
}

const char* causeCode(FailureCause cause) {
    return kCodes[static_cast<std::size_t>(cause)];
}

const char* causeLabel(FailureCause cause) {
    return kLabels[static_cast<std::size_t>(cause)];
}

FailureCause causeOfCode(std::string_view code, bool& known) {
    known = true;
    // The empty code matches entry 0, so it gives None with known true. An unknown code also gives
    // None, and only known tells the two apart.
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (code == kCodes[i]) return static_cast<FailureCause>(i);
    known = false;
    return FailureCause::None;
}

FailureCause causeOfNumber(long long number) {
    // The range is checked before the cast, so a number such as -1 or 7 cannot become an enum
    // value that would index past the tables.
    if (number < 0 || number >= static_cast<long long>(kFailureCauses)) return FailureCause::Other;
    return static_cast<FailureCause>(number);
}

}  // namespace collector
