/*
 * Keeps one school_totals row per school group, holding its all-time verdict counts and a recent
 * window judged by the flag rule, with day_totals and a row count beside it. A stored batch is
 * added by applyGroupTotals and applyDayTotals, pruned reports are subtracted by
 * takeOffGroupTotals, and kRecountSchoolTotals rebuilds the rows from the other summaries.
 * All-time counts move by differences, but a window is read whole from resolver_days and
 * report_facts and overwritten, so those tables must be up to date first. The flag_window value in
 * store_state says which first day and rule the windows were judged with, and advanceFlagWindow
 * moves them when either changes.
 */
#include "school_totals.h"

#include <algorithm>
#include <vector>

#include "failure_cause.h"
#include "local_time.h"
#include "school_collation.h"
#include "stored_report.h"
#include "summaries.h"

namespace collector {

namespace {

// Groups whose window is computed in one pipeline.
constexpr std::size_t kWindowChunk = 1000;
// store_state's key for the window the rows hold: "FIRST-DAY RULE".
constexpr const char* kWindowKey = "flag_window";

// The database computes such a column at each insert or update of its row, so the statements that
// change the counts never name it.
std::string generated(const std::string& expression) {
    return " BIGINT GENERATED ALWAYS AS (" + expression + ") STORED";
}

// The rule as the rows were judged with it, public resolvers included (their addresses in
// order, hashed): another makes every window judged anew.
std::string ruleText(const FlagRule& rule) {
    // Six fixed decimals give equal shares equal text. Shares that differ only beyond the sixth
    // decimal count as the same rule and cause no new judging.
    char share[32];
    std::snprintf(share, sizeof share, "%.6f", rule.minShare);
    // A window of 7 days, 3 mismatches and a share of 0.5 give "7/3/0.500000"; the hash of the
    // public resolvers follows after another slash, if there are some.
    std::string text =
        std::to_string(rule.windowDays) + "/" + std::to_string(rule.minMismatches) + "/" + share;
    if (rule.publicResolvers != nullptr && !rule.publicResolvers->byAddress.empty()) {
        std::vector<std::string> addresses;
        // Only the addresses enter the text, so a public resolver given another name leaves the
        // stored windows valid.
        for (const auto& [address, name] : rule.publicResolvers->byAddress)
            addresses.push_back(address);
        // Sorted so that the hash depends on which addresses there are and not on the order the
        // map yields them in.
        std::sort(addresses.begin(), addresses.end());
        std::string all;
        // The line break marks where an address ends: without it "ab", "c" and "a", "bc" would
        // hash alike.
        for (const std::string& a : addresses) all += a + "\n";
        text += "/" + std::to_string(textHash(all));
    }
    return text;
}

// Today first, then backwards: 7 gives today and the six days before it, and 0 or less gives today
// alone. advanceFlagWindow computes its first day with the same minimum of one, and the two must
// agree or the stored first day would not describe the days that were summed.
std::vector<std::string> windowDays(const FlagRule& rule, const std::string& today) {
    std::vector<std::string> days;
    for (int back = 0; back < std::max(rule.windowDays, 1); ++back)
        days.push_back(addDays(today, -back));
    return days;
}

// One resolver's window in a group, judged as the flag rule judges it.
struct ResolverWindow {
    // Filled from two queries: the verdicts come from resolver_days, the causes of the failures
    // from report_facts.
    WindowCounts counts;
    std::string address;
};

// " IN (?first, ...)" of the window's days, their parameters numbered from first.
std::string dayList(std::size_t days, std::size_t first) {
    // Three days numbered from 2 give " IN (?2, ?3, ?4)". No days would give an empty list, which
    // windowDays rules out by returning at least one.
    std::string list = " IN (";
    for (std::size_t d = 0; d < days; ++d)
        list += (d ? ", ?" : "?") + std::to_string(first + d);
    return list + ")";
}

// The window's failed reports of each group by resolver and cause, through the name index:
// the group's reports between the first and last ids of its own day rows in the window (a seek
// per day, where the whole window's bounds would take a pass over every group's day rows).
bool windowCauses(SqlConnection& db, std::span<const long long> groups,
                  const std::vector<std::string>& days, std::vector<SqlRows>& out) {
    // ?1 is the group, so the days start at ?2. The numbered parameters let the text below stand
    // in both subqueries while each day is passed once.
    const std::string inDays = dayList(days.size(), 2);
    // The closing bracket at the end ends the subquery that each use of this text opens with
    // "(SELECT".
    const std::string bound = "FROM day_counts d WHERE d.group_id = ?1 AND d.day" + inDays + ")";
    std::vector<SqlParam> params;
    for (const long long g : groups) {
        params.push_back(sqlInt(g));
        for (const std::string& day : days) params.push_back(sqlText(day));
    }
    // A group without day rows in the window gets the bounds 0 and -1, a range no id lies in, and
    // so no causes. The width of days.size() + 1 is the group and its days as pushed above and
    // must change with them.
    return db.runEach(
        "SELECT f.resolver_id, f.cause, count(*) FROM report_facts f WHERE f.name_id IN"
        " (SELECT id FROM school_names WHERE group_id = ?1) AND f.id BETWEEN"
        " (SELECT coalesce(min(d.first_id), 0) " +
            bound + " AND (SELECT coalesce(max(d.last_id), -1) " + bound +
            " AND f.verdict = 2 GROUP BY f.resolver_id, f.cause",
        params, days.size() + 1, &out);
}

// The group's worst state and how many of its resolvers are marked for fixing.
std::pair<ResolverState, long long> judgeGroup(const FlagRule& rule, const SqlRows& sums,
                                               const SqlRows& causes,
                                               std::array<long long, 4>& total) {
    std::map<long long, ResolverWindow> resolvers;
    for (std::size_t r = 0; r < sums.rows.size(); ++r) {
        // The query groups by resolver, so each id comes once and the counts can be assigned
        // instead of added.
        ResolverWindow& w = resolvers[sqlRowInt(sums, r, 0)];
        w.counts.ok = sqlRowInt(sums, r, 1);
        w.counts.mismatch = sqlRowInt(sums, r, 2);
        w.counts.failed = sqlRowInt(sums, r, 3);
        w.counts.unknown = sqlRowInt(sums, r, 4);
        w.address = sqlRowText(sums, r, 5);
        // Added to what total holds already, so the caller has to pass zeros for each group.
        total[0] += w.counts.ok;
        total[1] += w.counts.mismatch;
        total[2] += w.counts.failed;
        total[3] += w.counts.unknown;
    }
    for (std::size_t r = 0; r < causes.rows.size(); ++r) {
        const auto w = resolvers.find(sqlRowInt(causes, r, 0));
        // A resolver that has failures but no counts in the window's resolver_days is left out: an
        // entry made here would be judged on causes without any verdicts.
        if (w == resolvers.end()) continue;
        const auto cause = static_cast<std::size_t>(causeOfNumber(sqlRowInt(causes, r, 1)));
        w->second.counts.causes[cause] += sqlRowInt(causes, r, 2);
    }
    // A lower rank is worse. A group with no resolver in the window stays Fine with none flagged,
    // which are also the defaults of its columns.
    ResolverState worst = ResolverState::Fine;
    long long flagged = 0;
    for (const auto& [id, w] : resolvers) {
        const ResolverState s = judgeResolver(rule, w.counts, resolverKind(rule, w.address));
        if (stateRank(s) < stateRank(worst)) worst = s;
        flagged += isFlagged(s);
    }
    return {worst, flagged};
}

// Each group's window from resolver_days (and its failures' causes), judged per resolver, as
// the seven parameters of its row (w_ok .. w_unknown, flagged, state, state_rank) appended to
// out per group.
bool judgeWindows(SqlConnection& db, const FlagRule& rule, const std::vector<std::string>& days,
                  std::span<const long long> groups, std::vector<SqlParam>& out) {
    // The address is read by a subquery and not a join, so a resolver without a row in resolvers
    // still counts towards the group's window.
    const std::string select =
        "SELECT d.resolver_id, sum(d.ok), sum(d.mismatch), sum(d.failed), sum(d.unknown),"
        " (SELECT substr(r.address, 1, 64) FROM resolvers r WHERE r.id = d.resolver_id) FROM"
        " resolver_days d WHERE d.group_id = ?1 AND d.day" +
        dayList(days.size(), 2) + " GROUP BY d.resolver_id";
    // One flat list with a run of 1 + days.size() values per group: two groups and 7 days make 16
    // parameters, run 8 at a time.
    std::vector<SqlParam> params;
    for (const long long g : groups) {
        params.push_back(sqlInt(g));
        for (const std::string& day : days) params.push_back(sqlText(day));
    }
    std::vector<SqlRows> windows, causes;
    // Both queries run over the same groups in the same order, which is why windows[i] and
    // causes[i] below belong to groups[i].
    if (!db.runEach(select, params, days.size() + 1, &windows) ||
        !windowCauses(db, groups, days, causes))
        return false;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::array<long long, 4> sums{};
        const auto [state, flagged] = judgeGroup(rule, windows[i], causes[i], sums);
        // This order is a contract with two statements: ?2 to ?8 in refreshWindows and ?11 to ?17
        // in groupUpsert. Both callers cut the list with a stride of 7, so another column here
        // means changing the stride, the widths and both statements.
        out.insert(out.end(), {sqlInt(sums[0]), sqlInt(sums[1]), sqlInt(sums[2]), sqlInt(sums[3]),
                               sqlInt(flagged), sqlInt(static_cast<int>(state)),
                               sqlInt(stateRank(state))});
    }
    return true;
}

// Each group's window judged anew and its row updated, its lock taken before reading (so that
// it sees what a writer before it committed).
bool refreshWindows(SqlConnection& db, const FlagRule& rule, const std::vector<std::string>& days,
                    std::span<const long long> groups) {
    std::vector<SqlParam> ids, judged, updates;
    for (std::size_t from = 0; from < groups.size(); from += kWindowChunk) {
        // 2500 groups go as 1000, 1000 and 500.
        const auto chunk = groups.subspan(from, std::min(kWindowChunk, groups.size() - from));
        ids.clear();
        judged.clear();
        updates.clear();
        for (const long long g : chunk) ids.push_back(sqlInt(g));
        // Setting flagged to itself changes no value but locks the row until the transaction ends,
        // so the caller must have one open. A group without a row matches nothing here and nothing
        // in the update below.
        if (!db.runEach("UPDATE school_totals SET flagged = flagged WHERE group_id = ?1", ids, 1,
                        nullptr) ||
            !judgeWindows(db, rule, days, chunk, judged))
            return false;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            // The id goes in front of the group's seven values, which makes the width of 8 below.
            updates.push_back(ids[i]);
            updates.insert(updates.end(), judged.begin() + static_cast<long>(7 * i),
                           judged.begin() + static_cast<long>(7 * i + 7));
        }
        if (!db.runEach("UPDATE school_totals SET w_ok = ?2, w_mismatch = ?3, w_failed = ?4,"
                        " w_unknown = ?5, flagged = ?6, state = ?7, state_rank = ?8"
                        " WHERE group_id = ?1",
                        updates, 8, nullptr))
            return false;
    }
    return true;
}

// Appends the first column of each row to out, which is not cleared first.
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
    // The stored text is split at its first space into day and rule. An empty one, when nothing is
    // stored, gives an empty day and fails the size test below, so it counts as another rule.
    const std::string storedFirst = stored.substr(0, stored.find(' '));
    const bool sameRule =
        stored.size() > storedFirst.size() && stored.substr(storedFirst.size() + 1) == rule_;
    std::vector<long long> groups;
    // Days compare as text in date order. The same rule with a later first day is the cheap case;
    // a first day that moved back, as after a clock correction, needs days the windows no longer
    // hold and goes the long way.
    if (sameRule && storedFirst < first) {
        // Only the days that left the window change anything.
        const SqlParam days[] = {sqlText(storedFirst), sqlText(first)};
        if (!groupsOf(db, "SELECT DISTINCT group_id FROM day_counts WHERE day >= ?1 AND day < ?2",
                      days, groups))
            return false;
    } else {
        const SqlParam from[] = {sqlText(first)};
        // Groups whose reports all lie before the window are not found by the query after this, so
        // without the reset they would keep their old state and flags. The condition spares rows
        // whose window is empty already.
        if (!sqlScript(db, ("UPDATE school_totals SET w_ok = 0, w_mismatch = 0, w_failed = 0,"
                            " w_unknown = 0, flagged = 0, state = " +
                            std::to_string(static_cast<int>(ResolverState::Fine)) +
                            ", state_rank = " + std::to_string(stateRank(ResolverState::Fine)) +
                            " WHERE w_ok + w_mismatch + w_failed + w_unknown > 0")
                               .c_str()) ||
            !groupsOf(db, "SELECT DISTINCT group_id FROM day_counts WHERE day >= ?1", from, groups))
            return false;
    }
    // Ascending, as applyGroupTotals walks its map, so that transactions locking the same rows
    // take them in one order and do not wait for each other in a circle.
    std::sort(groups.begin(), groups.end());
    // The new key is written last and in the same transaction, so it never describes windows that
    // were not judged.
    return refreshWindows(db, rule, windowDays(rule, today), groups) &&
           sqlRun(db,
                  "INSERT INTO store_state VALUES (?1, ?2)"
                  " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  {sqlText(kWindowKey), sqlText(want)});
}

}  // namespace

// Writes the collation key as hex, high digit first, which sorts bytewise as the key itself does,
// since the digits come before the letters a to f. A byte 0x4f becomes "4f". The length is checked
// before each pair, so a cut falls between bytes; names alike up to the cut get equal texts, and
// the group id decides in the index.
std::string displayOrder(std::string_view display) {
    static const char* const kHex = "0123456789abcdef";
    const std::string key = schoolCollationKey(display);
    std::string out;
    for (std::size_t i = 0; i < key.size() && out.size() < kDisplayOrderBytes; ++i) {
        // Where char is signed, a byte above 0x7f would otherwise be negative and index before the
        // start of the digits.
        const auto b = static_cast<unsigned char>(key[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Replaces the plain text that kRecountSchoolTotals leaves in display_order with the collation
// text, which SQL alone does not compute; it must run after each recount. It pages by id, starting
// above 0, until a page comes back empty.
bool orderDisplays(SqlConnection& db) {
    for (long long after = 0;;) {
        SqlRows rows;
        if (!sqlRun(db, "SELECT id, display FROM school_groups WHERE id > ?1 ORDER BY id LIMIT ?2",
                    {sqlInt(after), sqlInt(static_cast<long long>(kWindowChunk))}, &rows))
            return false;
        if (rows.rows.empty()) return true;
        std::vector<std::string> orders;
        // Reserved so that no push_back moves a string while a parameter may still refer to it.
        orders.reserve(rows.rows.size());
        std::vector<SqlParam> updates;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            orders.push_back(displayOrder(sqlRowText(rows, i, 1)));
            // The last id of the page is where the next one starts.
            after = sqlRowInt(rows, i, 0);
            updates.insert(updates.end(), {sqlInt(after), sqlText(orders.back())});
        }
        if (!db.runEach("UPDATE school_totals SET display_order = ?2 WHERE group_id = ?1", updates,
                        2, nullptr))
            return false;
    }
}

// store_state may exist already and is left as it is. The other tables are created without that
// check, so running the schema a second time fails instead of passing over a table of another
// shape.
std::string schoolTotalsSchema(const SqlDialect& d) {
    const std::string least = d.least;
    const std::string total = "(ok + mismatch + failed + unknown)";
    const auto share = [&](const char* column) {
        // Multiplied before dividing because integer division would turn any share below one into
        // 0: with a scale of 1000, 1 of 3 reports gives 333. A group without reports gets 0 and no
        // division by zero.
        return generated("CASE WHEN " + total + " > 0 THEN " + column + " * " +
                         std::to_string(kShareScale) + " / " + total + " ELSE 0 END");
    };
    // One number that sorts by three things in turn: how much worse than Fine the state is, the
    // window's mismatches and failures, and the all-time mismatches. The caps bound the two lower
    // parts, so that large counts do not outweigh the part above them as long as the multipliers
    // exceed what the capped parts can reach.
    const std::string triage = "(" + std::to_string(stateRank(ResolverState::Fine)) +
                               " - state_rank) * " + std::to_string(kTriageRank) + " + " + least +
                               "(w_mismatch + w_failed, " + std::to_string(kTriageCap) + ") * " +
                               std::to_string(kTriageWindow) + " + " + least + "(mismatch, " +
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
        " flagged BIGINT NOT NULL DEFAULT 0, state BIGINT NOT NULL DEFAULT " +
        std::to_string(static_cast<int>(ResolverState::Fine)) +
        ", state_rank BIGINT NOT NULL DEFAULT " + std::to_string(stateRank(ResolverState::Fine)) +
        ","
        " reports" +
        generated(total) + ", ok_share" + share("ok") + ", mismatch_share" + share("mismatch") +
        ", failed_share" + share("failed") + ", unknown_share" + share("unknown") + ", triage" +
        generated(triage) + ");";
    // The group id as second column gives rows with equal values a fixed order, which a list needs
    // to continue from a given row.
    for (const char* column : {"display_order", "reports", "last_at", "ok_share", "mismatch_share",
                               "failed_share", "unknown_share", "exits", "triage"}) {
        sql += "CREATE INDEX school_totals_" + std::string(column) + " ON school_totals (" +
               column + ", group_id);";
    }
    // A day and carrier may have several rows told apart by slot, and their sum is the day's
    // total. school_count starts with its single row at 0 because the later changes are plain
    // updates, which would find nothing to add to.
    return sql +
           "CREATE TABLE day_totals (day TEXT NOT NULL, carrier TEXT NOT NULL,"
           " slot BIGINT NOT NULL, ok BIGINT NOT NULL, mismatch BIGINT NOT NULL,"
           " failed BIGINT NOT NULL, unknown BIGINT NOT NULL, PRIMARY KEY (day, carrier, slot));"
           // How many rows school_totals has, which counting would cost a pass over them.
           "CREATE TABLE school_count (n BIGINT NOT NULL); INSERT INTO school_count VALUES (0);";
}

// The left join keeps groups without reports, with zeros. The window columns are not named and
// fall back to their defaults, so the stored window is deleted with them and no longer claims that
// they were judged. All day totals end up in slot 0, and the count is taken after the rows are in.
// The counts come from resolver_totals and day_counts, which must be right before this runs.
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
    "INSERT INTO day_totals SELECT day, carrier, 0, sum(ok), sum(mismatch), sum(failed),"
    " sum(unknown) FROM day_counts GROUP BY day, carrier;"
    "UPDATE school_count SET n = (SELECT count(*) FROM school_totals);";

namespace {

// A group's row with the batch's tallies added and, when judged, its window (?11 .. ?17).
std::string groupUpsert(const SqlDialect& d, bool judged) {
    const std::string greatest = d.greatest;
    // Selecting from school_groups inserts nothing for an id that has no group. On an existing row
    // the counts are added, so 10 ok and a batch of 3 make 13, while the time and the newest id
    // only move up. display_order is set by the insert alone.
    std::string sql =
        "INSERT INTO school_totals (group_id, display_order, ok, mismatch, failed, unknown,"
        " last_at, newest_id, names, exits" +
        std::string(judged ? ", w_ok, w_mismatch, w_failed, w_unknown, flagged, state, state_rank"
                           : "") +
        ") SELECT id, ?10, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9" +
        (judged ? ", ?11, ?12, ?13, ?14, ?15, ?16, ?17" : "") +
        " FROM school_groups WHERE id = ?1"
        " ON CONFLICT (group_id) DO UPDATE SET ok = school_totals.ok + excluded.ok,"
        " mismatch = school_totals.mismatch + excluded.mismatch,"
        " failed = school_totals.failed + excluded.failed,"
        " unknown = school_totals.unknown + excluded.unknown, last_at = " +
        greatest + "(school_totals.last_at, excluded.last_at), newest_id = " + greatest +
        "(school_totals.newest_id, excluded.newest_id),"
        " names = school_totals.names + excluded.names,"
        " exits = school_totals.exits + excluded.exits";
    // Replaced and not added: the values were summed over the whole window, this batch included,
    // and adding would count earlier reports twice.
    if (judged)
        sql += ", w_ok = excluded.w_ok, w_mismatch = excluded.w_mismatch,"
               " w_failed = excluded.w_failed, w_unknown = excluded.w_unknown,"
               " flagged = excluded.flagged, state = excluded.state,"
               " state_rank = excluded.state_rank";
    return sql;
}

}  // namespace

// Adds a batch's tallies to the groups' rows. With judge set, the batch's resolver_days,
// day_counts and report_facts rows must be written before, in the same transaction, or the window
// misses them.
bool applyGroupTotals(SqlConnection& db, const std::map<long long, GroupTally>& groups,
                      long long newGroups, const FlagRule& rule, const std::string& today,
                      bool judge) {
    // Stands before the return for an empty batch, so new groups are counted even when no tally
    // comes with them.
    if (newGroups != 0 && !sqlRun(db, "UPDATE school_count SET n = n + ?1", {sqlInt(newGroups)}))
        return false;
    if (groups.empty()) return true;
    const std::string upsert = groupUpsert(db.dialect(), judge);
    // The ten parameters of the counts, and seven more for the window; it must match the values
    // pushed below.
    const std::size_t width = judge ? 17 : 10;
    const std::vector<std::string> days = windowDays(rule, today);
    std::vector<long long> ids;
    for (const auto& [id, t] : groups) ids.push_back(id);
    std::vector<SqlParam> runs, judged;
    std::vector<std::string> orders;
    // Walks the map in step with ids, which were copied from it in the same order, and runs on
    // across the chunks.
    auto next = groups.begin();
    for (std::size_t from = 0; from < ids.size(); from += kWindowChunk) {
        const auto chunk =
            std::span<const long long>(ids).subspan(from, std::min(kWindowChunk, ids.size() - from));
        judged.clear();
        runs.clear();
        orders.clear();
        orders.reserve(chunk.size());
        // The window is read once the batch's name server rows are in: one update of the row.
        if (judge && !judgeWindows(db, rule, days, chunk, judged)) return false;
        for (std::size_t i = 0; i < chunk.size(); ++i, ++next) {
            const GroupTally& t = next->second;
            orders.push_back(displayOrder(t.display));
            runs.insert(runs.end(), {sqlInt(chunk[i]), sqlInt(t.verdicts[0]),
                                     sqlInt(t.verdicts[1]), sqlInt(t.verdicts[2]),
                                     sqlInt(t.verdicts[3]), sqlText(t.lastAt), sqlInt(t.newestId),
                                     sqlInt(t.names), sqlInt(t.exits), sqlText(orders.back())});
            // judged is cleared for each chunk, so the stride counts from the chunk's start and
            // not from the first group.
            if (judge)
                runs.insert(runs.end(), judged.begin() + static_cast<long>(7 * i),
                            judged.begin() + static_cast<long>(7 * i + 7));
        }
        if (!db.runEach(upsert, runs, width, nullptr)) return false;
    }
    return true;
}

// Judges just the groups given and leaves flag_window alone, so days and rule should be those the
// other rows hold. It needs the caller's transaction, since the row locks last no longer than
// that.
bool judgeWindowsAnew(SqlConnection& db, const FlagRule& rule, const std::string& today,
                      std::span<const long long> groups) {
    return refreshWindows(db, rule, windowDays(rule, today), groups);
}

// With no row, advanceFlagWindow reads an empty text, which moveWindow takes for another rule and
// answers by resetting and judging everything.
bool forgetStoredWindow(SqlConnection& db) {
    return sqlRun(db, "DELETE FROM store_state WHERE key = ?1", {sqlText(kWindowKey)});
}

// Judges nothing: the caller vouches that the rows already hold the window this text names.
bool storeWindow(SqlConnection& db, const std::string& known) {
    return sqlRun(db,
                  "INSERT INTO store_state VALUES (?1, ?2)"
                  " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  {sqlText(kWindowKey), sqlText(known)});
}

// Adds to the rows of one slot. Writers with different slots update different rows and so do not
// wait for each other over a busy day and carrier.
bool applyDayTotals(
    SqlConnection& db,
    const std::map<std::pair<std::string, std::string>, std::array<long long, 4>>& days,
    long long slot) {
    std::vector<SqlParam> runs;
    for (const auto& [key, v] : days)
        runs.insert(runs.end(), {sqlText(key.first), sqlText(key.second), sqlInt(slot),
                                 sqlInt(v[0]), sqlInt(v[1]), sqlInt(v[2]), sqlInt(v[3])});
    return db.runEach(
        "INSERT INTO day_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
        " ON CONFLICT (day, carrier, slot) DO"
        " UPDATE SET ok = day_totals.ok + excluded.ok, mismatch = day_totals.mismatch +"
        " excluded.mismatch, failed = day_totals.failed + excluded.failed,"
        " unknown = day_totals.unknown + excluded.unknown",
        runs, 7, nullptr);
}

// Opens and ends its own transaction, so it must not be called inside one.
bool advanceFlagWindow(SqlConnection& db, const FlagRule& rule, const std::string& today,
                       std::string& known) {
    // Both ends count: a window of 7 days starts six days before today.
    const std::string first = addDays(today, -(std::max(rule.windowDays, 1) - 1));
    const std::string want = first + " " + ruleText(rule);
    // known is what the caller's last successful call ended with. While day and rule stay the
    // same, this returns without a transaction and without reading the store.
    if (known == want) return true;
    if (!db.script(db.dialect().beginWrite)) return false;
    SqlRows rows;
    bool ok =
        sqlRun(db, "SELECT value FROM store_state WHERE key = ?1", {sqlText(kWindowKey)}, &rows);
    const std::string stored = ok && !rows.rows.empty() ? sqlRowText(rows, 0, 0) : "";
    // The value is read inside the write transaction, so a window another collector has already
    // moved is seen here and not moved twice.
    if (ok && stored != want) ok = moveWindow(db, rule, today, first, want, stored);
    if (ok) ok = db.commit();
    if (!ok) {
        // Kept aside because the rollback may overwrite the reason for the failure.
        const std::string error = db.error;
        if (db.inTransaction()) db.script("ROLLBACK");
        db.error = error;
        return false;
    }
    // Set only after the commit, so a failed call leaves the old text and the next call tries
    // again.
    known = want;
    return true;
}

// Has to come last in a prune: it reads report_facts, resolver_totals, school_exits and day_counts
// again, and would find the deleted reports in them if they had not been brought up to date.
bool takeOffGroupTotals(SqlConnection& db, const BatchTotals& gone) {
    std::vector<SqlParam> groups;
    std::map<std::pair<std::string, std::string>, std::array<long long, 4>> days;
    for (const auto& [id, t] : gone.groups)
        groups.insert(groups.end(), {sqlInt(id), sqlInt(t.verdicts[0]), sqlInt(t.verdicts[1]),
                                     sqlInt(t.verdicts[2]), sqlInt(t.verdicts[3])});
    std::string oldest;
    for (const auto& [key, t] : gone.days) {
        // Summed over the groups: two groups that lose 3 and 4 ok on one day and carrier take 7
        // off in one update.
        auto& day = days[{std::get<0>(key), std::get<2>(key)}];
        for (std::size_t v = 0; v < 4; ++v) day[v] += t.verdicts[v];
        // The larger day replaces the smaller, so this ends as the latest day that lost reports.
        // If that one lies before the window, the others do too.
        if (oldest.empty() || std::get<0>(key) > oldest) oldest = std::get<0>(key);
    }
    std::vector<SqlParam> dayRows;
    for (const auto& [key, v] : days)
        dayRows.insert(dayRows.end(), {sqlText(key.first), sqlText(key.second), sqlInt(v[0]),
                                       sqlInt(v[1]), sqlInt(v[2]), sqlInt(v[3])});
    // The newest report, its time and the exits are read again: what went may have been
    // them. A day's totals lose what went from one of its rows (the slots are summed).
    SqlRows window;
    // The lowest slot bears the whole loss and may go below zero: with 2 and 5 in two slots,
    // taking off 4 leaves -2 and 5, still 3 in sum. So a single row must not be read as a count,
    // and the rows go when day_counts has none left for the day and carrier, not when they reach
    // zero.
    if (!db.runEach("UPDATE school_totals SET ok = ok - ?2, mismatch = mismatch - ?3,"
                    " failed = failed - ?4, unknown = unknown - ?5, newest_id = (SELECT"
                    " coalesce(max(f.id), 0) FROM school_names n JOIN report_facts f ON"
                    " f.name_id = n.id WHERE n.group_id = ?1), last_at = coalesce((SELECT"
                    " max(t.last_at) FROM resolver_totals t WHERE t.group_id = ?1), ''),"
                    " exits = (SELECT count(*) FROM school_exits e WHERE e.group_id = ?1)"
                    " WHERE group_id = ?1",
                    groups, 5, nullptr) ||
        !db.runEach("UPDATE day_totals SET ok = ok - ?3, mismatch = mismatch - ?4,"
                    " failed = failed - ?5, unknown = unknown - ?6 WHERE day = ?1 AND"
                    " carrier = ?2 AND slot = (SELECT min(slot) FROM day_totals WHERE day = ?1"
                    " AND carrier = ?2)",
                    dayRows, 6, nullptr) ||
        !sqlScript(db,
                   "DELETE FROM day_totals WHERE NOT EXISTS (SELECT 1 FROM day_counts d WHERE"
                   " d.day = day_totals.day AND d.carrier = day_totals.carrier)") ||
        !sqlRun(db, "SELECT value FROM store_state WHERE key = ?1", {sqlText(kWindowKey)}, &window))
        return false;
    // Days inside the flag window gone (a retention shorter than the window): the windows
    // are judged anew by the next advanceFlagWindow.
    const std::string first = window.rows.empty() ? "" : sqlRowText(window, 0, 0).substr(0, 10);
    // first is the leading ten characters of the stored text, its day, and days compare as text.
    // Losses before that day leave the windows as they are.
    if (!oldest.empty() && !first.empty() && oldest >= first)
        return sqlRun(db, "DELETE FROM store_state WHERE key = ?1", {sqlText(kWindowKey)});
    return true;
}

}  // namespace collector
