#include "summary_deltas.h"

#include <algorithm>

#include "local_time.h"

namespace collector {

namespace {

// Deltas taken out per fold's transaction, and chunks folded before the writer takes its queue
// again (the rest wait for the next fold, a batch or a tick later).
constexpr long long kFoldChunk = 4000;
constexpr int kChunksInARow = 4;
// A fold that waits takes every delta there is, up to this many chunks (however fast other
// writers add theirs).
constexpr int kChunksWaiting = 64;

// What a row holds: a batch's counts of one day, group, name server and carrier; one group's
// new names and exits and its display name; the groups a batch added (in ok).
enum DeltaKind : int { kCounts = 0, kGroup = 1, kNewGroups = 2 };

constexpr std::size_t kWidth = 15;
constexpr const char* kAppend =
    "INSERT INTO summary_deltas (kind, day, group_id, resolver_id, carrier, ok, mismatch,"
    " failed, unknown, last_at, first_id, last_id, names, exits, display)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

constexpr const char* kTakeOut =
    "DELETE FROM summary_deltas WHERE id IN (SELECT id FROM summary_deltas ORDER BY id"
    " LIMIT ?1) RETURNING kind, day, group_id, resolver_id, carrier, ok, mismatch, failed,"
    " unknown, last_at, first_id, last_id, names, exits, display";

void merge(Tally& into, const Tally& from) {
    for (std::size_t v = 0; v < 4; ++v) into.verdicts[v] += from.verdicts[v];
    into.lastAt = std::max(into.lastAt, from.lastAt);
    if (into.firstId == 0 || (from.firstId != 0 && from.firstId < into.firstId))
        into.firstId = from.firstId;
    into.lastId = std::max(into.lastId, from.lastId);
}

// The deltas' rows added up: the day, name server and group rows from the counts.
void addRows(const SqlRows& rows, BatchTotals& totals) {
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const auto kind = sqlRowInt(rows, i, 0);
        const long long group = sqlRowInt(rows, i, 2);
        if (kind == kNewGroups) {
            totals.newGroups += sqlRowInt(rows, i, 5);
            continue;
        }
        GroupTally& g = totals.groups[group];
        if (kind == kGroup) {
            g.names += sqlRowInt(rows, i, 12);
            g.exits += sqlRowInt(rows, i, 13);
            if (g.display.empty()) g.display = sqlRowText(rows, i, 14);
            continue;
        }
        Tally t;
        for (std::size_t v = 0; v < 4; ++v) t.verdicts[v] = sqlRowInt(rows, i, 5 + v);
        t.lastAt = sqlRowText(rows, i, 9);
        t.firstId = sqlRowInt(rows, i, 10);
        t.lastId = sqlRowInt(rows, i, 11);
        const std::string day = sqlRowText(rows, i, 1), carrier = sqlRowText(rows, i, 4);
        const long long resolver = sqlRowInt(rows, i, 3);
        merge(totals.resolverDays[{day, group, resolver, carrier}], t);
        merge(totals.days[{day, group, carrier}], t);
        merge(totals.resolvers[{group, resolver}], t);
        for (std::size_t v = 0; v < 4; ++v) g.verdicts[v] += t.verdicts[v];
        g.lastAt = std::max(g.lastAt, t.lastAt);
        g.newestId = std::max(g.newestId, t.lastId);
    }
}

// One chunk in its own transaction; taken: how many deltas it took out (0 when the lock was
// held elsewhere or there were none).
bool foldChunk(SqlConnection& db, const SummaryStatements& sql, const FlagRule& rule,
               long long slot, bool wait, std::size_t& taken) {
    taken = 0;
    SqlRows got, rows;
    if (!sqlRun(db,
                wait ? "SELECT true FROM pg_advisory_xact_lock(?1)"
                     : "SELECT pg_try_advisory_xact_lock(?1)",
                {sqlInt(kFoldLock)}, &got))
        return false;
    if (got.rows.empty() || sqlRowText(got, 0, 0) != "t") return true;
    // The deltas are durable and go with the fold or stay with its loss: its commit need not
    // wait for the log's sync, which would double the syncs a report costs.
    if (!sqlScript(db, "SET LOCAL synchronous_commit = off") ||
        !sqlRun(db, kTakeOut, {sqlInt(kFoldChunk)}, &rows))
        return false;
    taken = rows.rows.size();
    if (taken == 0) return true;
    BatchTotals totals;
    totals.slot = slot;
    addRows(rows, totals);
    return applyCounts(db, sql, totals, rule, todayLocal());
}

}  // namespace

const char* const kSummaryDeltasSchema =
    "CREATE TABLE summary_deltas (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " kind SMALLINT NOT NULL, day TEXT NOT NULL, group_id BIGINT NOT NULL,"
    " resolver_id BIGINT NOT NULL, carrier TEXT NOT NULL, ok BIGINT NOT NULL,"
    " mismatch BIGINT NOT NULL, failed BIGINT NOT NULL, unknown BIGINT NOT NULL,"
    " last_at TEXT NOT NULL, first_id BIGINT NOT NULL, last_id BIGINT NOT NULL,"
    " names BIGINT NOT NULL, exits BIGINT NOT NULL, display TEXT NOT NULL);";

bool appendDeltas(SqlConnection& db, const BatchTotals& totals) {
    std::vector<SqlParam> runs;
    runs.reserve(kWidth * (totals.resolverDays.size() + totals.groups.size() + 1));
    const SqlParam none = sqlText("");
    for (const auto& [key, t] : totals.resolverDays) {
        // The day row's ids of first and last report, which the name server rows do not keep:
        // the batch's own, from the day row it adds to.
        const Tally& day = totals.days.at({std::get<0>(key), std::get<1>(key), std::get<3>(key)});
        runs.insert(runs.end(),
                    {sqlInt(kCounts), sqlText(std::get<0>(key)), sqlInt(std::get<1>(key)),
                     sqlInt(std::get<2>(key)), sqlText(std::get<3>(key)), sqlInt(t.verdicts[0]),
                     sqlInt(t.verdicts[1]), sqlInt(t.verdicts[2]), sqlInt(t.verdicts[3]),
                     sqlText(t.lastAt), sqlInt(day.firstId), sqlInt(day.lastId), sqlInt(0),
                     sqlInt(0), none});
    }
    for (const auto& [id, g] : totals.groups)
        runs.insert(runs.end(), {sqlInt(kGroup), none, sqlInt(id), sqlInt(0), none, sqlInt(0),
                                 sqlInt(0), sqlInt(0), sqlInt(0), none, sqlInt(0), sqlInt(0),
                                 sqlInt(g.names), sqlInt(g.exits), sqlText(g.display)});
    if (totals.newGroups != 0)
        runs.insert(runs.end(), {sqlInt(kNewGroups), none, sqlInt(0), sqlInt(0), none,
                                 sqlInt(totals.newGroups), sqlInt(0), sqlInt(0), sqlInt(0), none,
                                 sqlInt(0), sqlInt(0), sqlInt(0), sqlInt(0), none});
    return db.runEach(kAppend, runs, kWidth, nullptr);
}

bool foldDeltas(SqlConnection& db, const SummaryStatements& sql, const FlagRule& rule,
                long long slot, bool wait, std::size_t& folded) {
    folded = 0;
    for (int i = 0; i < (wait ? kChunksWaiting : kChunksInARow); ++i) {
        std::size_t taken = 0;
        if (!sqlTransaction(db, [&] { return foldChunk(db, sql, rule, slot, wait, taken); }))
            return false;
        folded += taken;
        if (taken < static_cast<std::size_t>(kFoldChunk)) return true;
    }
    return true;
}

}  // namespace collector
