// Where several collectors write to one database, no batch adds to the summary rows itself:
// each batch appends what it adds to summary_deltas (rows no other writer touches, so writers
// in parallel never wait on one another's row locks), and one folder at a time (an advisory
// lock, tried after each commit and on the writer's idle tick) takes the deltas out and adds
// them to the summary rows, judging the touched groups' flag windows once per fold rather than
// once per batch. Taking them out and adding them up is one transaction: a folder that dies
// midway leaves them for the next. The summaries are then as of the last fold, about a second
// behind the reports at most.
#pragma once

#include <string>

#include "flag_rule.h"
#include "sql_connection.h"
#include "summaries.h"

namespace collector {

// The key of the transaction-level advisory lock the folder holds ("netchecF").
inline constexpr long long kFoldLock = 0x6e65746368656346LL;

// The table (PostgreSQL schema version 8).
extern const char* const kSummaryDeltasSchema;

// Appends the batch's counts (per day, group, name server and carrier, the rest derived from
// them when folded), its groups' new names and exits and its new groups; inside the batch's
// transaction, after applyExits.
bool appendDeltas(SqlConnection& db, const BatchTotals& totals);

// Folds the deltas in, in chunks, each its own transaction, unless another folder holds the
// lock (then it does nothing: that one, or the next, takes these too); wait: waits for the lock
// and folds every delta there is (a writer that stops leaves none of its own behind). slot: the
// writer's row of day_totals. folded: the deltas taken out. False on a failure (db.error says
// which); what was not folded stays.
bool foldDeltas(SqlConnection& db, const SummaryStatements& sql, const FlagRule& rule,
                long long slot, bool wait, std::size_t& folded);

}  // namespace collector
