/*
 * Sorts a resolver into one of three states from its ok and mismatch counts, and words the states
 * and the rule for output.
 */
#include "flag_rule.h"

#include <cmath>

namespace collector {

ResolverState judgeResolver(const FlagRule& rule, long long ok, long long mismatch) {
    // Without this, a rule with minMismatches 0 would flag a resolver that has no judged reports.
    if (mismatch <= 0) return ResolverState::Fine;
    const long long judged = ok + mismatch;
    // The margin keeps a share met exactly (3 of 6 at 50 %) from failing on rounding.
    const bool enoughShare =
        static_cast<double>(mismatch) + 1e-9 >= rule.minShare * static_cast<double>(judged);
    // With the defaults, 3 mismatches beside 3 ok are flagged; beside 4 ok they fall short of 3.5
    // and give Watch, as do 2 mismatches alone.
    if (mismatch >= rule.minMismatches && enoughShare) return ResolverState::Flagged;
    return ResolverState::Watch;
}

const char* stateCode(ResolverState state) {
    switch (state) {
        case ResolverState::Flagged:
            return "flagged";
        case ResolverState::Watch:
            return "watch";
        case ResolverState::Fine:
            break;
    }
    return "fine";
}

std::string describeRule(const FlagRule& rule) {
    const long long percent = std::llround(rule.minShare * 100.0);
    return "近 " + std::to_string(rule.windowDays) + " 天内错配至少 " +
           std::to_string(rule.minMismatches) + " 次、且占已判定报告（正常与错配）至少 " +
           std::to_string(percent) + "% 的解析器标为需修正；有错配而未达此标准的标为待观察。";
}

}  // namespace collector
