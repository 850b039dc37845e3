/*
 * Judges a resolver from the counts of its reports in a window, and gives the resulting state its
 * rank, code and label. Mismatches and failures are each tested against a minimum count and a
 * minimum share; the stronger finding picks the state, and the resolver's kind can then soften it.
 * Counts must already be limited to the window, since windowDays is used here only in the rule's
 * description.
 */
#include "flag_rule.h"

#include <cmath>

namespace collector {

namespace {

// The margin keeps a share met exactly (3 of 6 at 50 %) from failing on rounding.
bool atLeastShare(const FlagRule& rule, long long part, long long whole) {
    // Multiplying instead of dividing avoids a division by zero. With whole at 0 the test holds
    // even for a part of 0, which is why callers first require a part above 0.
    return static_cast<double>(part) + 1e-9 >= rule.minShare * static_cast<double>(whole);
}

ResolverState failingState(FailureCause cause) {
    // No reply at all (or a port that refuses): the server, its route or a firewall.
    return cause == FailureCause::Timeout || cause == FailureCause::Socket
               ? ResolverState::NoAnswer
               : ResolverState::Failing;
}

}  // namespace

ResolverKind resolverKind(const FlagRule& rule, std::string_view address) {
    if (address.empty()) return ResolverKind::System;
    // Without a list of public resolvers, every named server counts as Campus.
    if (rule.publicResolvers != nullptr && publicResolverName(*rule.publicResolvers, address))
        return ResolverKind::Public;
    return ResolverKind::Campus;
}

FailureCause dominantCause(const WindowCounts& w) {
    std::size_t best = 0;
    // Slot 0 stands for None, so the second condition lets any counted cause replace it, however
    // large slot 0 is. After that only a strictly larger count wins: with 2 time-outs and 2 server
    // failures, Timeout stays.
    for (std::size_t c = 1; c < w.causes.size(); ++c)
        if (w.causes[c] > w.causes[best] || (best == 0 && w.causes[c] > 0)) best = c;
    if (best == 0 && w.failed > 0) return FailureCause::Other;  // failures of no known cause
    return static_cast<FailureCause>(best);
}

ResolverState judgeResolver(const FlagRule& rule, const WindowCounts& w, ResolverKind kind) {
    if (kind == ResolverKind::System) return ResolverState::Fine;
    const long long all = w.ok + w.mismatch + w.failed + w.unknown;
    // The two shares have different bases. With the default rule, 2 ok, 3 mismatches and 5
    // failures give 3 of 5 and 5 of 10, so both findings hold.
    const bool mismatchShare = w.mismatch > 0 && atLeastShare(rule, w.mismatch, w.ok + w.mismatch);
    const bool failureShare = w.failed > 0 && atLeastShare(rule, w.failed, all);
    const bool mismatches = mismatchShare && w.mismatch >= rule.minMismatches;
    const bool failures = failureShare && w.failed >= rule.minMismatches;
    ResolverState state = ResolverState::Fine;
    // A tie goes to the failures. In the example above, 5 failures outweigh 3 mismatches, and the
    // most frequent cause picks between NoAnswer and Failing.
    if (failures && (!mismatches || w.failed >= w.mismatch))
        state = failingState(dominantCause(w));
    else if (mismatches)
        state = ResolverState::Flagged;
    else if (w.mismatch > 0 || failureShare || w.failed >= rule.minMismatches)
        return ResolverState::Watch;  // a bad report, or failures that meet one bound
    // Only a state marked for fixing turns into Public; a public resolver can still come out as
    // Watch or Fine.
    if (isFlagged(state) && kind == ResolverKind::Public) return ResolverState::Public;
    return state;
}

ResolverState judgeResolver(const FlagRule& rule, long long ok, long long mismatch) {
    WindowCounts w;
    w.ok = ok;
    w.mismatch = mismatch;
    return judgeResolver(rule, w, ResolverKind::Campus);
}

bool isFlagged(ResolverState state) {
    // judgeResolver and stateRank both rely on this list, so a state added here also ranks first
    // and becomes Public for a public resolver.
    return state == ResolverState::Flagged || state == ResolverState::NoAnswer ||
           state == ResolverState::Failing;
}

int stateRank(ResolverState state) {
    if (isFlagged(state)) return 0;
    return state == ResolverState::Public ? 1 : state == ResolverState::Watch ? 2 : 3;
}

const char* stateCode(ResolverState state) {
    switch (state) {
        case ResolverState::Flagged:
            return "flagged";
        case ResolverState::NoAnswer:
            return "no_answer";
        case ResolverState::Failing:
            return "failing";
        case ResolverState::Public:
            return "public";
        case ResolverState::Watch:
            return "watch";
        case ResolverState::Fine:
            break;
    }
    return "fine";
}

const char* stateLabel(ResolverState state) {
    switch (state) {
        case ResolverState::Flagged:
            return "需修正";
        case ResolverState::NoAnswer:
            return "无响应";
        case ResolverState::Failing:
            return "故障";
        case ResolverState::Public:
            return "公共 DNS";
        case ResolverState::Watch:
            return "待观察";
        case ResolverState::Fine:
            break;
    }
    return "";
}

std::string describeRule(const FlagRule& rule) {
    // Rounded rather than cut off, because a share such as 0.29 times 100 comes out just under 29
    // and would be shown as 28.
    const long long percent = std::llround(rule.minShare * 100.0);
    const std::string n = std::to_string(rule.minMismatches), share = std::to_string(percent);
    // The sentence restates the logic of judgeResolver by hand, so a change to the bounds or bases
    // there must be made here too.
    return "近 " + std::to_string(rule.windowDays) + " 天内错配至少 " + n +
           " 次、且占已判定报告（正常与错配）至少 " + share +
           "% 的解析器标为需修正；解析失败至少 " + n + " 次、且占全部报告至少 " + share +
           "% 的标为无响应（超时、连接失败）或故障（其他原因）；学生自设的公共 DNS "
           "标为公共 DNS；有错配或失败而未达此标准的标为待观察。经系统解析器的报告不计入任何解析器。";
}

}  // namespace collector
