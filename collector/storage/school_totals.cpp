#include "school_totals.h"

#include <algorithm>
#include <vector>

#include "local_time.h"

namespace collector {

namespace {

// Groups whose window is computed in one pipeline.
constexpr std::size_t kWindowChunk = 1000;
// store_state's key for the window the rows hold: "FIRST-DAY RULE".
constexpr const char* kWindowKey = "flag_window";

std::string generated(const std::string& expression) {
    return " BIGINT GENERATED ALWAYS AS (" + expression + ") STORED";
}

std::string ruleText(const FlagRule& rule) {
    char share[32];
    std::snprintf(share, sizeof share, "%.6f", rule.minShare);
    return std::to_string(rule.windowDays) + "/" + std::to_string(rule.minMismatches) + "/" + share;
}

std::vector<std::string> windowDays(const FlagRule& rule, const std::string& today) {
    std::vector<std::string> days;
    for (int back = 0; back < std::max(rule.windowDays, 1); ++back)
        days.push_back(addDays(today, -back));
    return days;
}

// Each group's window from resolver_days, judged per resolver; the rows updated. lock: take
// each row's lock before reading (the batch's own upsert took them already).
bool refreshWindows(SqlConnection& db, const FlagRule& rule, const std::vector<std::string>& days,
                    std::span<const long long> groups, bool lock) {
    std::string select =
        "SELECT resolver_id, sum(ok), sum(mismatch), sum(failed), sum(unknown) FROM"
        " resolver_days WHERE group_id = ?1 AND day IN (";
    for (std::size_t d = 0; d < days.size(); ++d)
        select += (d ? ", ?" : "?") + std::to_string(d + 2);
    select += ") GROUP BY resolver_id";
    std::vector<SqlParam> params, ids;
    for (std::size_t from = 0; from < groups.size(); from += kWindowChunk) {
        const auto chunk = groups.subspan(from, std::min(kWindowChunk, groups.size() - from));
        params.clear();
        ids.clear();
        for (const long long g : chunk) {
            params.push_back(sqlInt(g));
            for (const std::string& day : days) params.push_back(sqlText(day));
            ids.push_back(sqlInt(g));
        }
        if (lock && !db.runEach("UPDATE school_totals SET flagged = flagged WHERE group_id = ?1",
                                ids, 1, nullptr))
            return false;
        std::vector<SqlRows> windows;
        if (!db.runEach(select, params, days.size() + 1, &windows)) return false;
        std::vector<SqlParam> updates;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            std::array<long long, 4> sums{};
            long long flagged = 0, watched = 0;
            const SqlRows& w = windows[i];
            for (std::size_t r = 0; r < w.rows.size(); ++r) {
                for (std::size_t v = 0; v < 4; ++v) sums[v] += sqlRowInt(w, r, 1 + v);
                const ResolverState s = judgeResolver(rule, sqlRowInt(w, r, 1), sqlRowInt(w, r, 2));
                flagged += s == ResolverState::Flagged;
                watched += s == ResolverState::Watch;
            }
            updates.insert(updates.end(),
                           {sqlInt(chunk[i]), sqlInt(sums[0]), sqlInt(sums[1]), sqlInt(sums[2]),
                            sqlInt(sums[3]), sqlInt(flagged), sqlInt(watched)});
        }
        if (!db.runEach("UPDATE school_totals SET w_ok = ?2, w_mismatch = ?3, w_failed = ?4,"
                        " w_unknown = ?5, flagged = ?6, watched = ?7 WHERE group_id = ?1",
                        updates, 7, nullptr))
            return false;
    }
    return true;
}

bool groupsOf(SqlConnection& db, const char* sql, std::span<const SqlParam> params,
              std::vector<long long>& out) {
    SqlRows rows;
    if (!sqlRun(db, sql, params, &rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) out.push_back(sqlRowInt(rows, i, 0));
    return true;
}

// Inside a transaction: the stored window moved to want.
bool moveWindow(SqlConnection& db, const FlagRule& rule, const std::string& today,
                const std::string& first, const std::string& want, const std::string& stored) {
    const std::string rule_ = ruleText(rule);
    const std::string storedFirst = stored.substr(0, stored.find(' '));
    const bool sameRule =
        stored.size() > storedFirst.size() && stored.substr(storedFirst.size() + 1) == rule_;
    std::vector<long long> groups;
    if (sameRule && storedFirst < first) {
        // Only the days that left the window change anything.
        const SqlParam days[] = {sqlText(storedFirst), sqlText(first)};
        if (!groupsOf(db, "SELECT DISTINCT group_id FROM day_counts WHERE day >= ?1 AND day < ?2",
                      days, groups))
            return false;
    } else {
        const SqlParam from[] = {sqlText(first)};
        if (!sqlScript(db,
                       "UPDATE school_totals SET w_ok = 0, w_mismatch = 0, w_failed = 0,"
                       " w_unknown = 0, flagged = 0, watched = 0 WHERE w_ok + w_mismatch +"
                       " w_failed + w_unknown > 0") ||
            !groupsOf(db, "SELECT DISTINCT group_id FROM day_counts WHERE day >= ?1", from, groups))
            return false;
    }
    std::sort(groups.begin(), groups.end());
    return refreshWindows(db, rule, windowDays(rule, today), groups, true) &&
           sqlRun(db,
                  "INSERT INTO store_state VALUES (?1, ?2)"
                  " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  {sqlText(kWindowKey), sqlText(want)});
}

}  // namespace

std::string schoolTotalsSchema(const SqlDialect& d) {
    const std::string least = d.least;
    const std::string total = "(ok + mismatch + failed + unknown)";
    const auto share = [&](const char* column) {
        return generated("CASE WHEN " + total + " > 0 THEN " + column + " * " +
                         std::to_string(kShareScale) + " / " + total + " ELSE 0 END");
    };
    const std::string triage =
        "(CASE WHEN flagged > 0 THEN 2 WHEN watched > 0 THEN 1 ELSE 0 END) * " +
        std::to_string(kTriageRank) + " + " + least + "(w_mismatch, " + std::to_string(kTriageCap) +
        ") * " + std::to_string(kTriageWindow) + " + " + least + "(mismatch, " +
        std::to_string(kTriageCap) + ")";
    std::string sql =
        "CREATE TABLE IF NOT EXISTS store_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE school_totals (group_id BIGINT PRIMARY KEY,"
        " display_order TEXT" +
        std::string(d.bytewise) +
        " NOT NULL, ok BIGINT NOT NULL, mismatch BIGINT NOT NULL,"
        " failed BIGINT NOT NULL, unknown BIGINT NOT NULL, last_at TEXT NOT NULL,"
        " newest_id BIGINT NOT NULL, names BIGINT NOT NULL, exits BIGINT NOT NULL,"
        " w_ok BIGINT NOT NULL DEFAULT 0, w_mismatch BIGINT NOT NULL DEFAULT 0,"
        " w_failed BIGINT NOT NULL DEFAULT 0, w_unknown BIGINT NOT NULL DEFAULT 0,"
        " flagged BIGINT NOT NULL DEFAULT 0, watched BIGINT NOT NULL DEFAULT 0,"
        " reports" +
        generated(total) + ", ok_share" + share("ok") + ", mismatch_share" + share("mismatch") +
        ", failed_share" + share("failed") + ", unknown_share" + share("unknown") + ", triage" +
        generated(triage) + ");";
    for (const char* column : {"display_order", "reports", "last_at", "ok_share", "mismatch_share",
                               "failed_share", "unknown_share", "exits", "triage"}) {
        sql += "CREATE INDEX school_totals_" + std::string(column) + " ON school_totals (" +
               column + ", group_id);";
    }
    return sql +
           "CREATE TABLE day_totals (day TEXT NOT NULL, carrier TEXT NOT NULL, ok BIGINT NOT NULL,"
           " mismatch BIGINT NOT NULL, failed BIGINT NOT NULL, unknown BIGINT NOT NULL,"
           " PRIMARY KEY (day, carrier));"
           // How many rows school_totals has, which counting would cost a pass over them.
           "CREATE TABLE school_count (n BIGINT NOT NULL); INSERT INTO school_count VALUES (0);";
}

const char* const kRecountSchoolTotals =
    "DELETE FROM school_totals;"
    "INSERT INTO school_totals (group_id, display_order, ok, mismatch, failed, unknown, last_at,"
    " newest_id, names, exits) SELECT g.id, substr(g.display, 1, 64), coalesce(t.ok, 0),"
    " coalesce(t.mismatch, 0), coalesce(t.failed, 0), coalesce(t.unknown, 0),"
    " coalesce(t.last_at, ''), (SELECT coalesce(max(f.id), 0) FROM school_names n JOIN"
    " report_facts f ON f.name_id = n.id WHERE n.group_id = g.id),"
    " (SELECT count(*) FROM school_names n WHERE n.group_id = g.id),"
    " (SELECT count(*) FROM school_exits e WHERE e.group_id = g.id)"
    " FROM school_groups g LEFT JOIN (SELECT group_id, sum(ok) AS ok, sum(mismatch) AS mismatch,"
    " sum(failed) AS failed, sum(unknown) AS unknown, max(last_at) AS last_at FROM"
    " resolver_totals GROUP BY group_id) t ON t.group_id = g.id;"
    "DELETE FROM store_state WHERE key = 'flag_window';"
    "DELETE FROM day_totals;"
    "INSERT INTO day_totals SELECT day, carrier, sum(ok), sum(mismatch), sum(failed),"
    " sum(unknown) FROM day_counts GROUP BY day, carrier;"
    "UPDATE school_count SET n = (SELECT count(*) FROM school_totals);";

bool applyGroupTotals(SqlConnection& db, const std::map<long long, GroupTally>& groups,
                      long long newGroups, const FlagRule& rule, const std::string& today) {
    if (newGroups != 0 && !sqlRun(db, "UPDATE school_count SET n = n + ?1", {sqlInt(newGroups)}))
        return false;
    if (groups.empty()) return true;
    const SqlDialect& d = db.dialect();
    const std::string greatest = d.greatest;
    const std::string upsert =
        "INSERT INTO school_totals (group_id, display_order, ok, mismatch, failed, unknown,"
        " last_at, newest_id, names, exits) SELECT id, substr(display, 1, " +
        std::to_string(kDisplayOrderChars) +
        "), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 FROM school_groups WHERE id = ?1"
        " ON CONFLICT (group_id) DO UPDATE SET ok = school_totals.ok + excluded.ok,"
        " mismatch = school_totals.mismatch + excluded.mismatch,"
        " failed = school_totals.failed + excluded.failed,"
        " unknown = school_totals.unknown + excluded.unknown, last_at = " +
        greatest + "(school_totals.last_at, excluded.last_at), newest_id = " + greatest +
        "(school_totals.newest_id, excluded.newest_id),"
        " names = school_totals.names + excluded.names,"
        " exits = school_totals.exits + excluded.exits";
    std::vector<SqlParam> runs;
    std::vector<long long> ids;
    runs.reserve(9 * groups.size());
    for (const auto& [id, t] : groups) {
        runs.insert(runs.end(), {sqlInt(id), sqlInt(t.verdicts[0]), sqlInt(t.verdicts[1]),
                                 sqlInt(t.verdicts[2]), sqlInt(t.verdicts[3]), sqlText(t.lastAt),
                                 sqlInt(t.newestId), sqlInt(t.names), sqlInt(t.exits)});
        ids.push_back(id);
    }
    return db.runEach(upsert, runs, 9, nullptr) &&
           refreshWindows(db, rule, windowDays(rule, today), ids, false);
}

bool applyDayTotals(
    SqlConnection& db,
    const std::map<std::pair<std::string, std::string>, std::array<long long, 4>>& days) {
    std::vector<SqlParam> runs;
    for (const auto& [key, v] : days)
        runs.insert(runs.end(), {sqlText(key.first), sqlText(key.second), sqlInt(v[0]),
                                 sqlInt(v[1]), sqlInt(v[2]), sqlInt(v[3])});
    return db.runEach(
        "INSERT INTO day_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (day, carrier) DO"
        " UPDATE SET ok = day_totals.ok + excluded.ok, mismatch = day_totals.mismatch +"
        " excluded.mismatch, failed = day_totals.failed + excluded.failed,"
        " unknown = day_totals.unknown + excluded.unknown",
        runs, 6, nullptr);
}

bool advanceFlagWindow(SqlConnection& db, const FlagRule& rule, const std::string& today,
                       std::string& known) {
    const std::string first = addDays(today, -(std::max(rule.windowDays, 1) - 1));
    const std::string want = first + " " + ruleText(rule);
    if (known == want) return true;
    if (!db.script(db.dialect().beginWrite)) return false;
    SqlRows rows;
    bool ok =
        sqlRun(db, "SELECT value FROM store_state WHERE key = ?1", {sqlText(kWindowKey)}, &rows);
    const std::string stored = ok && !rows.rows.empty() ? sqlRowText(rows, 0, 0) : "";
    if (ok && stored != want) ok = moveWindow(db, rule, today, first, want, stored);
    if (ok) ok = db.commit();
    if (!ok) {
        const std::string error = db.error;
        if (db.inTransaction()) db.script("ROLLBACK");
        db.error = error;
        return false;
    }
    known = want;
    return true;
}

}  // namespace collector
