#include "retention.h"

#include <algorithm>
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

// A key's first reports, found through the group's names within the day's ids and times.
constexpr const char* kKeyReports =
    "SELECT f.id, r.received_at, f.resolver_id, f.exit_id, f.verdict FROM school_names n"
    " JOIN report_facts f ON f.name_id = n.id JOIN reports r ON r.id = f.id"
    " WHERE n.group_id = ?1 AND f.id >= ?2 AND f.id <= ?3 AND f.exit_carrier = ?4"
    " AND r.received_at >= ?5 AND r.received_at < ?6 ORDER BY f.id LIMIT ?7";

constexpr const char* kCounts =
    " SET ok = ok - ?1, mismatch = mismatch - ?2, failed = failed - ?3, unknown = unknown - ?4";
constexpr const char* kEmpty = " AND ok = 0 AND mismatch = 0 AND failed = 0 AND unknown = 0";

struct DayKey {
    std::string day, carrier;
    long long group = 0, first = 0, last = 0;
};

// The first take reports of one day key, added to gone; their ids to ids; next: the id of the
// key's first report after them (0: none, the key is done).
bool collectKey(SqlConnection& db, const DayKey& key, long long take, BatchTotals& gone,
                std::vector<std::vector<SqlParam>>& ids, long long& next) {
    next = 0;
    std::string from, to;
    if (!utcRangeOfLocalDays(key.day, key.day, from, to)) {
        db.error = "a summary row's day is malformed: " + key.day;
        db.code.clear();
        return false;
    }
    SqlRows rows;
    if (!sqlRun(db, kKeyReports,
                {sqlInt(key.group), sqlInt(key.first), sqlInt(key.last), sqlText(key.carrier),
                 sqlText(from), sqlText(to), sqlInt(take + 1)},
                &rows))
        return false;
    const auto taken = static_cast<std::size_t>(take);
    if (rows.rows.size() > taken) {
        next = sqlRowInt(rows, taken, 0);
        rows.rows.resize(taken);
    }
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

// The day rows lose what went, and go once they count nothing (a day key taken in part keeps
// its row with the rest).
bool takeOffDays(SqlConnection& db, const BatchTotals& gone) {
    for (const auto& [key, tally] : gone.days) {
        std::vector<SqlParam> row;
        for (const long long v : tally.verdicts) row.push_back(sqlInt(v));
        const auto& [day, group, carrier] = key;
        row.insert(row.end(), {sqlText(day), sqlInt(group), sqlText(carrier)});
        if (!sqlRun(db,
                    std::string("UPDATE day_counts") + kCounts +
                        " WHERE day = ?5 AND group_id = ?6 AND carrier = ?7",
                    row) ||
            !sqlRun(db,
                    "DELETE FROM day_counts WHERE day = ?1 AND group_id = ?2 AND carrier = ?3" +
                        std::string(kEmpty),
                    {row[4], row[5], row[6]}))
            return false;
    }
    for (const auto& [key, tally] : gone.resolverDays) {
        std::vector<SqlParam> row;
        for (const long long v : tally.verdicts) row.push_back(sqlInt(v));
        const auto& [day, group, resolver, carrier] = key;
        row.insert(row.end(), {sqlText(day), sqlInt(group), sqlInt(resolver), sqlText(carrier)});
        if (!sqlRun(db,
                    std::string("UPDATE resolver_days") + kCounts +
                        " WHERE day = ?5 AND group_id = ?6 AND resolver_id = ?7 AND carrier = ?8",
                    row) ||
            !sqlRun(db,
                    "DELETE FROM resolver_days WHERE day = ?1 AND group_id = ?2 AND"
                    " resolver_id = ?3 AND carrier = ?4" +
                        std::string(kEmpty),
                    {row[4], row[5], row[6], row[7]}))
            return false;
    }
    return true;
}

// A key taken in part: its day row and resolvers' day rows whose newest report went take the
// newest that stayed (reports go in id order, which times nearly always follow, so this is
// rare), and the day row starts at the first that stayed, as a recount has them.
bool keepPartExact(SqlConnection& db, const DayKey& part, long long next,
                   const BatchTotals& gone) {
    std::string from, to;
    if (!utcRangeOfLocalDays(part.day, part.day, from, to)) return false;
    const std::string newest =
        "(SELECT max(r.received_at) FROM school_names n JOIN report_facts f ON f.name_id = n.id"
        " JOIN reports r ON r.id = f.id WHERE n.group_id = ?1 AND f.id >= ?2 AND f.id <= ?3"
        " AND f.exit_carrier = ?4 AND r.received_at >= ?5 AND r.received_at < ?6";
    const auto at = gone.days.find({part.day, part.group, part.carrier});
    const std::string wentAt = at == gone.days.end() ? std::string() : at->second.lastAt;
    if (!sqlRun(db,
                "UPDATE day_counts SET first_id = ?2, last_at = CASE WHEN last_at <= ?8 THEN " +
                    newest + ") ELSE last_at END WHERE day = ?7 AND group_id = ?1 AND carrier = ?4",
                {sqlInt(part.group), sqlInt(next), sqlInt(part.last), sqlText(part.carrier),
                 sqlText(from), sqlText(to), sqlText(part.day), sqlText(wentAt)}))
        return false;
    for (const auto& [key, tally] : gone.resolverDays) {
        const auto& [day, group, resolver, carrier] = key;
        if (day != part.day || group != part.group || carrier != part.carrier) continue;
        if (!sqlRun(db,
                    "UPDATE resolver_days SET last_at = " + newest +
                        " AND f.resolver_id = ?7) WHERE day = ?8 AND group_id = ?1 AND"
                        " resolver_id = ?7 AND carrier = ?4 AND last_at <= ?9",
                    {sqlInt(part.group), sqlInt(next), sqlInt(part.last), sqlText(part.carrier),
                     sqlText(from), sqlText(to), sqlInt(resolver), sqlText(part.day),
                     sqlText(tally.lastAt)}))
            return false;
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
    // The oldest day keys' reports, at most limit of them: a key of more (a school's busy day,
    // which its clients decide) goes over several batches, its row counting the rest meanwhile.
    SqlRows keys;
    if (!sqlRun(db, kOldestKeys, {sqlText(firstKept)}, &keys)) return false;
    BatchTotals gone;
    std::vector<std::vector<SqlParam>> ids;
    auto left = static_cast<long long>(std::max<std::size_t>(limit, 1));
    DayKey part;  // a key taken in part, and its first report that stays
    long long next = 0;
    for (std::size_t i = 0; i < keys.rows.size() && left > 0; ++i) {
        const DayKey key{sqlRowText(keys, i, 0), sqlRowText(keys, i, 2), sqlRowInt(keys, i, 1),
                         sqlRowInt(keys, i, 4), sqlRowInt(keys, i, 5)};
        const std::size_t before = ids.size();
        if (!collectKey(db, key, std::min(left, sqlRowInt(keys, i, 3)), gone, ids, next))
            return false;
        left -= static_cast<long long>(ids.size() - before);
        if (next != 0) part = key;
    }
    deleted = ids.size();
    if (ids.empty()) return true;
    return takeOffDays(db, gone) && sqlRunEach(db, "DELETE FROM report_facts WHERE id = ?1", ids) &&
           sqlRunEach(db, "DELETE FROM reports WHERE id = ?1", ids) &&
           (next == 0 || keepPartExact(db, part, next, gone)) && takeOffTotals(db, gone) &&
           takeOffGroupTotals(db, gone);
}

}  // namespace collector
