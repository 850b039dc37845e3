// When a resolver is marked for fixing. A single odd report must not send staff to fix a
// resolver, and an old fault that was mended must not stay marked: the rule looks only at a
// recent window and asks for both a count and a share of bad reports. A resolver is bad in two
// ways: it answers with another carrier's addresses (a mismatch), or it does not answer the
// test domain at all (a failure, told apart by its cause: a dead server is mended otherwise
// than one that answers with errors).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "failure_cause.h"
#include "public_resolvers.h"

namespace collector {

struct FlagRule {
    int windowDays = 7;           // the window: today and the days before it, in local days
    long long minMismatches = 3;  // at least this many mismatches (or failures) in the window
    double minShare = 0.5;        // and at least this share of the judged reports
    // The well-known public resolvers: students set these themselves, so they are not the
    // campus's to fix. Null: none.
    std::shared_ptr<const PublicResolvers> publicResolvers;
};

// Flagged (wrong carrier), NoAnswer (time-outs, connections refused) and Failing (errors from
// the server, a name it says does not exist, no address) are marked for fixing; Public is a
// public resolver that would be marked; Watch has a mismatch, or failures that meet the count
// or the share, but not enough to be marked.
enum class ResolverState { Flagged, NoAnswer, Failing, Public, Watch, Fine };

// Whom a first name server belongs to: the campus, a public service, or no one (the empty
// name: the probe went through the system resolver, and is judged against no server).
enum class ResolverKind { Campus, Public, System };
ResolverKind resolverKind(const FlagRule& rule, std::string_view address);

// One resolver's reports in the window.
struct WindowCounts {
    long long ok = 0, mismatch = 0, failed = 0, unknown = 0;
    std::array<long long, kFailureCauses> causes{};  // the failed ones by cause
};

// Mismatches are judged against the reports that could be judged (ok + mismatch), failures
// against every report; both against minMismatches and minShare. Where both hold, the more
// frequent decides. A failing resolver's state follows its most frequent cause.
ResolverState judgeResolver(const FlagRule& rule, const WindowCounts& window, ResolverKind kind);
// A campus resolver with no failures.
ResolverState judgeResolver(const FlagRule& rule, long long ok, long long mismatch);

// The most frequent cause among the window's failures (None without failures); ties go to the
// earlier cause.
FailureCause dominantCause(const WindowCounts& window);

// Whether staff are to fix it: Flagged, NoAnswer or Failing.
bool isFlagged(ResolverState state);
// 0 for the states marked for fixing, then Public, Watch, Fine: the triage order.
int stateRank(ResolverState state);

// "flagged", "no_answer", "failing", "public", "watch" or "fine": the state as the CSV files,
// the API and the metrics name it.
const char* stateCode(ResolverState state);
// 需修正, 无响应, 故障, 公共 DNS, 待观察, "" for Fine: as the pages show it.
const char* stateLabel(ResolverState state);

// The rule in one sentence, for the pages.
std::string describeRule(const FlagRule& rule);

}  // namespace collector
