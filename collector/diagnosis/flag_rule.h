// When a resolver is marked for fixing. A single odd report must not send staff to fix a
// resolver, and an old fault that was mended must not stay marked: the rule looks only at a
// recent window and asks for both a count and a share of mismatches.
#pragma once

#include <string>

namespace collector {

struct FlagRule {
    int windowDays = 7;           // the window: today and the days before it, in local days
    long long minMismatches = 3;  // at least this many mismatches in the window
    double minShare = 0.5;        // and at least this share of the judged (ok + mismatch) reports
};

enum class ResolverState { Flagged, Watch, Fine };

// From the window's counts: Flagged when both bounds are met; Watch when it has a mismatch but
// not enough; Fine otherwise.
ResolverState judgeResolver(const FlagRule& rule, long long ok, long long mismatch);

// "flagged", "watch" or "fine": the state as the CSV files and the API name it.
const char* stateCode(ResolverState state);

// The rule in one sentence, for the pages.
std::string describeRule(const FlagRule& rule);

}  // namespace collector
