#include "facts_backfill.h"

#include <map>
#include <tuple>
#include <vector>

#include "local_time.h"
#include "report_store.h"
#include "stored_report.h"

namespace collector {

namespace {

constexpr long long kChunk = 2000;

// What one chunk moves: the facts rows changed, and the resolver summaries' counts taken from
// one key and given to another.
struct Moves {
    std::vector<SqlParam> facts;  // id, cause, resolver
    BatchTotals totals;
};

void move(Moves& m, const std::string& day, long long group, long long from, long long to,
          const std::string& carrier, int verdict, const std::string& at) {
    const auto v = static_cast<std::size_t>(verdict < 0 || verdict > 3 ? 3 : verdict);
    Tally& outDay = m.totals.resolverDays[{day, group, from, carrier}];
    Tally& inDay = m.totals.resolverDays[{day, group, to, carrier}];
    Tally& outAll = m.totals.resolvers[{group, from}];
    Tally& inAll = m.totals.resolvers[{group, to}];
    --outDay.verdicts[v];
    --outAll.verdicts[v];
    ++inDay.verdicts[v];
    ++inAll.verdicts[v];
    inDay.lastAt = std::max(inDay.lastAt, at);
    inAll.lastAt = std::max(inAll.lastAt, at);
}

bool readChunk(SqlConnection& db, ReportStore& store, long long& after, Moves& m, bool& done) {
    std::string sql =
        "SELECT r.id, r.received_at, r.peer, f.verdict, f.exit_carrier, f.resolver_id, f.cause,"
        " n.group_id, r.body";
    for (const std::string_view c : kLegacyColumns) sql += ", r." + std::string(c);
    sql +=
        " FROM reports r JOIN report_facts f ON f.id = r.id JOIN school_names n"
        " ON n.id = f.name_id WHERE r.id > ?1 ORDER BY r.id LIMIT ?2";
    SqlRows rows;
    if (!sqlRun(db, sql, {sqlInt(after), sqlInt(kChunk)}, &rows)) return false;
    done = static_cast<long long>(rows.rows.size()) < kChunk;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const long long id = sqlRowInt(rows, i, 0);
        after = id;
        std::array<std::string_view, 9> legacy;
        for (std::size_t c = 0; c < 9; ++c)
            if (rows.rows[i].at(9 + c)) legacy[c] = *rows.rows[i][9 + c];
        const std::optional<std::string>& body = rows.rows[i].at(8);
        const bool packed = body && !body->empty();
        CheckedReport fields;
        std::string raw;
        // A body that does not read back as a report (a row a script put in) keeps its facts.
        if (!readStoredReport(packed ? body->data() : nullptr, packed ? body->size() : 0, legacy,
                              fields, raw))
            continue;
        const Diagnosis d = diagnoseStored(sqlRowText(rows, i, 2), fields, nullptr);
        const int verdict = static_cast<int>(sqlRowInt(rows, i, 3));
        // The stored verdict stands (the prefix table is not at hand here); only a failed
        // report has a cause.
        const int cause = verdict == static_cast<int>(Verdict::Failed) ? causeNumber(d.cause) : 0;
        const long long was = sqlRowInt(rows, i, 5);
        long long resolver = 0;
        if (!lookupId(store, true, d.firstDNS, resolver)) return false;
        if (cause == sqlRowInt(rows, i, 6) && resolver == was) continue;
        m.facts.insert(m.facts.end(), {sqlInt(id), sqlInt(cause), sqlInt(resolver)});
        if (resolver != was) {
            const std::string at = sqlRowText(rows, i, 1);
            move(m, localDay(at), sqlRowInt(rows, i, 7), was, resolver, sqlRowText(rows, i, 4),
                 verdict, at);
        }
    }
    return true;
}

// The newest report of each key that gave reports away, found again (the upserts keep the
// newer of two times, so a key that lost its newest report would keep its time). A day's key
// is bounded by its day's ids in day_counts.
bool refreshLastTimes(SqlConnection& db, const BatchTotals& moved) {
    const auto newest = [](const char* group, const char* resolver) {
        return std::string(
                   "coalesce((SELECT max(r.received_at) FROM report_facts f JOIN reports r"
                   " ON r.id = f.id JOIN school_names n ON n.id = f.name_id WHERE n.group_id = ") +
               group + " AND f.resolver_id = " + resolver;
    };
    std::vector<SqlParam> days, totals;
    // Only the keys given away: those the moves set no time for.
    for (const auto& [key, t] : moved.resolverDays)
        if (t.lastAt.empty())
            days.insert(days.end(), {sqlText(std::get<0>(key)), sqlInt(std::get<1>(key)),
                                     sqlInt(std::get<2>(key)), sqlText(std::get<3>(key))});
    for (const auto& [key, t] : moved.resolvers)
        if (t.lastAt.empty()) totals.insert(totals.end(), {sqlInt(key.first), sqlInt(key.second)});
    return db.runEach("UPDATE resolver_days SET last_at = " + newest("?2", "?3") +
                          " AND f.exit_carrier = ?4 AND f.id BETWEEN (SELECT min(first_id) FROM"
                          " day_counts WHERE day = ?1 AND group_id = ?2) AND (SELECT max(last_id)"
                          " FROM day_counts WHERE day = ?1 AND group_id = ?2)), '')"
                          " WHERE day = ?1 AND group_id = ?2 AND resolver_id = ?3 AND carrier = ?4",
                      days, 4, nullptr) &&
           db.runEach("UPDATE resolver_totals SET last_at = " + newest("?1", "?2") +
                          "), '') WHERE group_id = ?1 AND resolver_id = ?2",
                      totals, 2, nullptr);
}

}  // namespace

bool backfillFacts(SqlConnection& db) {
    ReportStore store(db);
    long long after = 0;
    for (bool done = false; !done;) {
        Moves m;
        if (!readChunk(db, store, after, m, done) ||
            !db.runEach("UPDATE report_facts SET cause = ?2, resolver_id = ?3 WHERE id = ?1",
                        m.facts, 3, nullptr) ||
            // Moves between resolvers of one group: no group's counts or window change here
            // (the window is judged anew at start).
            !applyTotals(db, store.summaries, m.totals, FlagRule{}, todayLocal()) ||
            !refreshLastTimes(db, m.totals))
            return false;
    }
    // A server that lost all its reports to the system resolver keeps no empty rows.
    return sqlScript(db,
                     "DELETE FROM resolver_days WHERE ok + mismatch + failed + unknown = 0;"
                     "DELETE FROM resolver_totals WHERE ok + mismatch + failed + unknown = 0");
}

}  // namespace collector
