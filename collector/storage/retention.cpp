#include "retention.h"

#include <chrono>
#include <ctime>

#include "local_time.h"
#include "postgres_connection.h"
#include "school_totals.h"
#include "summaries.h"

namespace collector {

namespace {

// The transaction-level lock that lets one collector of several prune at a time ("netchecR").
constexpr long long kPruneLock = 0x6e65746368656352LL;

// The oldest days' summary rows, each a day's reports of one school group and carrier.
constexpr const char* kOldestKeys =
    "SELECT day, group_id, carrier, ok + mismatch + failed + unknown, first_id, last_id"
    " FROM day_counts WHERE day < ?1 ORDER BY day, group_id, carrier LIMIT 64";

// A key's reports, found through the group's names within the day's ids.
constexpr const char* kKeyReports =
    "SELECT f.id, r.received_at, f.resolver_id, f.exit_id, f.verdict FROM school_names n"
    " JOIN report_facts f ON f.name_id = n.id JOIN reports r ON r.id = f.id"
    " WHERE n.group_id = ?1 AND f.id >= ?2 AND f.id <= ?3 AND f.exit_carrier = ?4";

constexpr const char* kCounts =
    " SET ok = ok - ?1, mismatch = mismatch - ?2, failed = failed - ?3, unknown = unknown - ?4";
constexpr const char* kEmpty = " AND ok = 0 AND mismatch = 0 AND failed = 0 AND unknown = 0";

struct DayKey {
    std::string day, carrier;
    long long group = 0, first = 0, last = 0;
};

// The reports of one day key, added to gone; their ids to ids.
bool collectKey(SqlConnection& db, const DayKey& key, BatchTotals& gone,
                std::vector<std::vector<SqlParam>>& ids) {
    SqlRows rows;
    if (!sqlRun(db, kKeyReports,
                {sqlInt(key.group), sqlInt(key.first), sqlInt(key.last), sqlText(key.carrier)},
                &rows))
        return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const std::string at = sqlRowText(rows, i, 1);
        // The group's reports of other days between the day's first and last ids stay.
        if (localDay(at) != key.day) continue;
        CountedReport r;
        r.id = sqlRowInt(rows, i, 0);
        r.groupId = key.group;
        r.resolverId = sqlRowInt(rows, i, 2);
        r.exitId = sqlRowInt(rows, i, 3);
        r.verdict = static_cast<int>(sqlRowInt(rows, i, 4));
        r.receivedAt = &at;
        r.day = &key.day;
        r.carrier = &key.carrier;
        addToTotals(gone, r);
        ids.push_back({sqlInt(r.id)});
    }
    return true;
}

// The all-time rows lose what went; one whose last report went takes the last that stayed.
bool takeOffTotals(SqlConnection& db, const BatchTotals& gone) {
    for (const auto& [key, tally] : gone.resolvers) {
        std::vector<SqlParam> row;
        for (const long long v : tally.verdicts) row.push_back(sqlInt(v));
        row.push_back(sqlInt(key.first));
        row.push_back(sqlInt(key.second));
        const std::vector<SqlParam> id = {row[4], row[5]};
        if (!sqlRun(db,
                    std::string("UPDATE resolver_totals") + kCounts +
                        " WHERE group_id = ?5 AND resolver_id = ?6",
                    row) ||
            !sqlRun(db,
                    "DELETE FROM resolver_totals WHERE group_id = ?1 AND resolver_id = ?2" +
                        std::string(kEmpty),
                    id) ||
            !sqlRun(db,
                    "UPDATE resolver_totals SET last_at = (SELECT max(r.received_at) FROM"
                    " school_names n JOIN report_facts f ON f.name_id = n.id JOIN reports r"
                    " ON r.id = f.id WHERE n.group_id = ?1 AND f.resolver_id = ?2)"
                    " WHERE group_id = ?1 AND resolver_id = ?2 AND last_at <= ?3",
                    {id[0], id[1], sqlText(tally.lastAt)}))
            return false;
    }
    for (const auto& [group, exit] : gone.exits) {
        if (!sqlRun(db,
                    "DELETE FROM school_exits WHERE group_id = ?1 AND exit_id = ?2 AND NOT EXISTS"
                    " (SELECT 1 FROM report_facts f JOIN school_names n ON n.id = f.name_id"
                    " WHERE n.group_id = ?1 AND f.exit_id = ?2)",
                    {sqlInt(group), sqlInt(exit)}))
            return false;
    }
    return true;
}

}  // namespace

std::string firstKeptDay(int days) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    gmtime_r(&then, &tm);
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return localDay(at);
}

bool pruneReports(SqlConnection& db, const std::string& firstKept, std::size_t limit,
                  std::size_t& deleted) {
    deleted = 0;
    if (&db.dialect() == &kPostgresDialect) {
        SqlRows got;
        if (!sqlRun(db, "SELECT pg_try_advisory_xact_lock(?1)", {sqlInt(kPruneLock)}, &got))
            return false;
        if (got.rows.empty() || sqlRowText(got, 0, 0) != "t") return true;
    }
    // A report whose counts are not yet folded in (summary_deltas.h) would be taken off rows
    // that do not hold it: the old days wait for the fold.
    if (db.dialect().foldsSummaries) {
        SqlRows pending;
        if (!sqlRun(db, "SELECT 1 FROM summary_deltas WHERE day <> '' AND day < ?1 LIMIT 1",
                    {sqlText(firstKept)}, &pending))
            return false;
        if (!pending.rows.empty()) return true;
    }
    // Whole day keys, so that no day's row is left in part: as many as fit in limit (one at
    // least, however many reports a school sent that day).
    SqlRows keys;
    if (!sqlRun(db, kOldestKeys, {sqlText(firstKept)}, &keys)) return false;
    BatchTotals gone;
    std::vector<std::vector<SqlParam>> ids;
    std::vector<DayKey> taken;
    long long planned = 0;
    for (std::size_t i = 0; i < keys.rows.size(); ++i) {
        const long long count = sqlRowInt(keys, i, 3);
        if (!taken.empty() && planned + count > static_cast<long long>(limit)) break;
        planned += count;
        taken.push_back({sqlRowText(keys, i, 0), sqlRowText(keys, i, 2), sqlRowInt(keys, i, 1),
                         sqlRowInt(keys, i, 4), sqlRowInt(keys, i, 5)});
    }
    for (const DayKey& key : taken) {
        if (!collectKey(db, key, gone, ids)) return false;
    }
    for (const DayKey& key : taken) {
        const std::initializer_list<SqlParam> where = {sqlText(key.day), sqlInt(key.group),
                                                       sqlText(key.carrier)};
        if (!sqlRun(db, "DELETE FROM day_counts WHERE day = ?1 AND group_id = ?2 AND carrier = ?3",
                    where) ||
            !sqlRun(db,
                    "DELETE FROM resolver_days WHERE day = ?1 AND group_id = ?2 AND carrier = ?3",
                    where))
            return false;
    }
    deleted = ids.size();
    if (taken.empty()) return true;
    return sqlRunEach(db, "DELETE FROM report_facts WHERE id = ?1", ids) &&
           sqlRunEach(db, "DELETE FROM reports WHERE id = ?1", ids) && takeOffTotals(db, gone) &&
           takeOffGroupTotals(db, gone);
}

}  // namespace collector
