#include "admin_queries.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include "answers.h"
#include "ip_text.h"
#include "local_time.h"
#include "metric_labels.h"
#include "name_budget.h"
#include "school_collation.h"
#include "school_name.h"
#include "school_totals.h"
#include "stored_report.h"
#include "text.h"
#include "verdict.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// The summary tables' verdict columns are named as the codes are.
constexpr const auto& kVerdictColumns = kVerdictCodes;
// School keys and names are cut to this many bytes in the school lists (the pages show 256
// characters at most; a longer name is linked through one of its reports).
constexpr std::size_t kNameBytes = 4 * 256 + 1;

// A statement's text with its values, bound in order: fixed fragments only, values never
// copied into the text. Each ? of a fragment is numbered as it is appended (?1, ?2 ...), the
// form the SQL layer takes for either engine.
struct Sql {
    std::string text;
    std::vector<std::variant<std::string, long long>> values;
    int marks = 0;

    Sql& operator<<(const std::string& fragment) {
        for (const char c : fragment) {
            text += c;
            if (c == '?') text += std::to_string(++marks);
        }
        return *this;
    }
    Sql& bind(std::string value) {
        values.emplace_back(std::move(value));
        return *this;
    }
    Sql& bind(long long value) {
        values.emplace_back(value);
        return *this;
    }
    bool run(SqlConnection& db, SqlRows& rows) const {
        std::vector<SqlParam> params;
        params.reserve(values.size());
        for (const auto& v : values) {
            if (const auto* t = std::get_if<std::string>(&v))
                params.push_back(sqlText(*t));
            else
                params.push_back(sqlInt(std::get<long long>(v)));
        }
        return sqlRun(db, text, params, &rows);
    }
};

// The few fragments the engines write differently, from the connection's dialect.
// The first n bytes of a text column (not n characters: a page bounds what it holds in bytes).
std::string bytePrefix(const SqlConnection& db, const std::string& column, std::size_t n) {
    const SqlDialect& d = db.dialect();
    return "substr(" + std::string(d.bytesOpen) + column + d.bytesClose + ", 1, " +
           std::to_string(n) + ")";
}
std::string byteLength(const SqlConnection& db, const std::string& column) {
    return db.dialect().lengthOpen + column + db.dialect().lengthClose;
}
// Texts in an ORDER BY sort by their bytes, as SQLite sorts them, whatever the database's
// locale.
std::string bytewise(const SqlConnection& db) {
    return db.dialect().bytewise;
}
// Whether a text column holds the next bound value as a substring (bytewise, case kept).
std::string holds(const SqlConnection& db, const std::string& column) {
    return db.dialect().position + ("(" + column + ", ?) > 0");
}

// The sums of a summary's verdict columns, with the filter's verdict alone when it has one.
// aliased: named v0 to v3, for an outer query to sum again.
std::string verdictSums(const ReportFilter& f, bool aliased = false) {
    const int only = f.verdict ? static_cast<int>(*f.verdict) : -1;
    std::string out;
    for (int v = 0; v < 4; ++v) {
        if (v > 0) out += ", ";
        out += only < 0 || only == v
                   ? std::string("sum(") + kVerdictColumns[static_cast<std::size_t>(v)] + ")"
                   : "0";
        if (aliased) out += " AS v" + std::to_string(v);
    }
    return out;
}

VerdictCounts countsAt(const SqlRows& rows, std::size_t row, std::size_t first) {
    VerdictCounts c{};
    for (std::size_t v = 0; v < 4; ++v) c[v] = sqlRowInt(rows, row, first + v);
    return c;
}

bool filtered(const ReportFilter& f) {
    return !f.search.empty() || !f.firstDay.empty() || !f.lastDay.empty() ||
           f.verdict.has_value() || !f.exitCarrier.empty();
}

// The first day of the flag window.
std::string windowFirstDay(const FlagRule& rule) {
    return addDays(todayLocal(), -(std::max(rule.windowDays, 1) - 1));
}

// Conditions on a summary table's day and carrier columns (alias a).
void summaryConditions(Sql& sql, const std::string& a, const ReportFilter& f) {
    if (!f.firstDay.empty()) (sql << " AND " + a + ".day >= ?").bind(f.firstDay);
    if (!f.lastDay.empty()) (sql << " AND " + a + ".day <= ?").bind(f.lastDay);
    if (!f.exitCarrier.empty()) (sql << " AND " + a + ".carrier = ?").bind(f.exitCarrier);
}

std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The search's text as an FTS5 query: one phrase, its quotes doubled.
std::string phraseOf(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The scope's group ids as the one text the dialect's list takes: made of numbers alone.
std::string idList(const SqlConnection& db, const std::vector<long long>& ids) {
    std::string out = db.dialect().idsOpen;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + db.dialect().idsClose;
}

// The groups of the scope (every group when it holds all): one bound value, so the statement's
// text stays one whatever the scope holds.
void scopeCondition(const SqlConnection& db, Sql& sql, const std::string& groupColumn,
                    const GroupScope& scope) {
    if (scope.all) return;
    (sql << " AND " + groupColumn + " " + db.dialect().inIds).bind(idList(db, scope.ids));
}

// The same for the school names a report's facts point at (f.name_id). inOrder: the ids are
// walked in order and each checked (the "+" keeps SQLite from the name index).
void scopeNames(const SqlConnection& db, Sql& sql, const GroupScope& scope, bool inOrder = false) {
    if (scope.all) return;
    (sql << std::string(inOrder ? " AND +f.name_id" : " AND f.name_id") +
                " IN (SELECT n.id FROM school_names n WHERE n.group_id " + db.dialect().inIds +
                ")")
        .bind(idList(db, scope.ids));
}

}  // namespace

bool searchGroups(SqlConnection& db, const ReportFilter& f, SearchMatch& out) {
    out = {};
    if (f.search.empty()) return true;
    SqlRows rows;
    // Within a scope: the keys of its own schools (at most 1000), each looked at, never cut.
    if (!f.scope.all) {
        Sql sql;
        (sql << "SELECT g.id FROM school_groups g WHERE " + holds(db, "g.key")).bind(f.searchKey);
        scopeCondition(db, sql, "g.id", f.scope);
        if (!sql.run(db, rows)) return false;
        for (std::size_t i = 0; i < rows.rows.size(); ++i)
            out.groups.push_back(sqlRowInt(rows, i, 0));
        return true;
    }
    const char* trigrams = db.dialect().keyTrigrams;
    if (trigrams != nullptr && characters(f.searchKey) >= 3) {
        if (!sqlRun(db, trigrams, {sqlText(phraseOf(f.searchKey)), sqlInt(kMaxSearchSchools + 1)},
                    &rows))
            return false;
    } else {
        // No index serves the text: the first kSearchScanRows keys, in id order.
        out.scanned = true;
        if (!(Sql() << "SELECT id FROM (SELECT id, key FROM school_groups ORDER BY id LIMIT ?) g"
                       " WHERE " +
                           holds(db, "key") + " ORDER BY id LIMIT ?")
                 .bind(kSearchScanRows)
                 .bind(f.searchKey)
                 .bind(kMaxSearchSchools + 1)
                 .run(db, rows))
            return false;
        SqlRows beyond;
        if (!(Sql() << "SELECT id FROM school_groups ORDER BY id LIMIT 1 OFFSET ?")
                 .bind(kSearchScanRows)
                 .run(db, beyond))
            return false;
        out.cut = !beyond.rows.empty();
    }
    for (std::size_t i = 0; i < rows.rows.size(); ++i) out.groups.push_back(sqlRowInt(rows, i, 0));
    if (static_cast<long long>(out.groups.size()) > kMaxSearchSchools) {
        out.groups.pop_back();
        out.cut = true;
    }
    // The school whose key is the text itself is found however the rest was cut (a download of
    // one school searches for its key).
    SqlRows exact;
    if (!(Sql() << "SELECT id FROM school_groups WHERE hash = ? AND key = ?")
             .bind(textHash(f.searchKey))
             .bind(f.searchKey)
             .run(db, exact))
        return false;
    if (!exact.rows.empty() &&
        std::find(out.groups.begin(), out.groups.end(), sqlRowInt(exact, 0, 0)) == out.groups.end())
        out.groups.push_back(sqlRowInt(exact, 0, 0));
    return true;
}

namespace {

// "column IN (the groups)" of a search's match, as one bound list (never true for none).
std::string inGroups(const SqlConnection& db, Sql& sql, const std::string& column,
                     const std::vector<long long>& groups) {
    if (groups.empty()) return "1 = 0";
    sql.bind(idList(db, groups));
    return column + " " + db.dialect().inIds;
}

// The groups whose key holds the search's normal form (all when there is no search), as
// searchGroups finds them.
bool searchCondition(SqlConnection& db, Sql& sql, const std::string& groupColumn,
                     const ReportFilter& f) {
    if (f.search.empty()) return true;
    SearchMatch match;
    if (!searchGroups(db, f, match)) return false;
    sql << " AND " + inGroups(db, sql, groupColumn, match.groups);
    return true;
}

// The group of a key, a name as sent, or a name's normal form; 0 when none.
long long groupOf(SqlConnection& db, const std::string& keyOrName) {
    const char* const lookups[] = {"SELECT id FROM school_groups WHERE hash = ? AND key = ?",
                                   "SELECT group_id FROM school_names WHERE hash = ? AND name = ?"};
    const std::string normal = schoolKey(keyOrName);
    const std::pair<const char*, const std::string*> tries[] = {
        {lookups[0], &keyOrName}, {lookups[1], &keyOrName}, {lookups[0], &normal}};
    for (const auto& [sql, value] : tries) {
        SqlRows rows;
        if ((Sql() << sql).bind(textHash(*value)).bind(*value).run(db, rows) && !rows.rows.empty())
            return sqlRowInt(rows, 0, 0);
    }
    return 0;
}

long long resolverOf(SqlConnection& db, const std::string& address) {
    SqlRows rows;
    if ((Sql() << "SELECT id FROM resolvers WHERE hash = ? AND address = ?")
            .bind(textHash(address))
            .bind(address)
            .run(db, rows) &&
        !rows.rows.empty())
        return sqlRowInt(rows, 0, 0);
    return 0;
}

// Mismatches and failures: what the triage order puts first among equal states.
long long badOf(const VerdictCounts& c) {
    return c[1] + c[2];
}

ResolverState worse(ResolverState a, ResolverState b) {
    return stateRank(a) <= stateRank(b) ? a : b;
}

// Per group (or per resolver): summed counts from one statement whose first column is the id,
// then the four verdict sums and the newest time.
struct Summed {
    VerdictCounts verdicts{};
    std::string lastAt;
};
bool sumInto(SqlConnection& db, const Sql& sql, std::unordered_map<long long, Summed>& out) {
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        Summed& row = out[sqlRowInt(rows, i, 0)];
        row.verdicts = countsAt(rows, i, 1);
        row.lastAt = sqlRowText(rows, i, 5);
    }
    return true;
}

// Counts per group under the filter: from the all-time totals when no day or carrier narrows
// them, else from the day summaries.
bool groupCounts(SqlConnection& db, const ReportFilter& f, long long onlyGroup,
                 std::unordered_map<long long, Summed>& out) {
    Sql sql;
    if (f.firstDay.empty() && f.lastDay.empty() && f.exitCarrier.empty()) {
        sql << "SELECT group_id, " + verdictSums(f) +
                   ", max(last_at) FROM resolver_totals a WHERE 1 = 1";
    } else {
        sql << "SELECT group_id, " + verdictSums(f) +
                   ", max(last_at) FROM day_counts a WHERE 1 = 1";
        summaryConditions(sql, "a", f);
    }
    if (onlyGroup != 0) (sql << " AND a.group_id = ?").bind(onlyGroup);
    if (!searchCondition(db, sql, "a.group_id", f)) return false;
    scopeCondition(db, sql, "a.group_id", f.scope);
    sql << " GROUP BY group_id";
    return sumInto(db, sql, out);
}

// The window's counts per group, under the filter's verdict and carrier.
bool windowCounts(SqlConnection& db, const ReportFilter& f, const FlagRule& rule,
                  long long onlyGroup, std::unordered_map<long long, Summed>& out) {
    ReportFilter window = f;
    window.firstDay = windowFirstDay(rule);
    window.lastDay.clear();
    Sql sql;
    sql << "SELECT group_id, " + verdictSums(f) + ", max(last_at) FROM day_counts a WHERE 1 = 1";
    summaryConditions(sql, "a", window);
    if (onlyGroup != 0) (sql << " AND a.group_id = ?").bind(onlyGroup);
    if (!searchCondition(db, sql, "a.group_id", f)) return false;
    scopeCondition(db, sql, "a.group_id", f.scope);
    sql << " GROUP BY group_id";
    return sumInto(db, sql, out);
}

// Each (group, resolver)'s window counts, all verdicts and carriers: a resolver's state is a
// fact about it, whatever the page filters.
struct WindowResolver {
    long long group = 0, resolver = 0;
    VerdictCounts verdicts{};
    std::array<long long, kFailureCauses> causes{};
    std::string address;  // its first bytes: enough to tell a public resolver or the empty name
    std::string lastAt;
    ResolverState state = ResolverState::Fine;
};

WindowCounts windowCounts(const WindowResolver& w) {
    WindowCounts c;
    c.ok = w.verdicts[0];
    c.mismatch = w.verdicts[1];
    c.failed = w.verdicts[2];
    c.unknown = w.verdicts[3];
    c.causes = w.causes;
    return c;
}

// A resolver row's window, as the flag rule judged it (resolver and resolver-school rows alike).
template <class Row>
void takeWindow(Row& row, const WindowResolver& w) {
    row.windowVerdicts = w.verdicts;
    row.windowReports = totalOf(w.verdicts);
    row.state = w.state;
    row.windowCause = dominantCause(windowCounts(w));
}

ResolverState judge(const FlagRule& rule, const WindowResolver& w) {
    return judgeResolver(rule, windowCounts(w), resolverKind(rule, w.address));
}

bool dayIds(SqlConnection& db, const ReportFilter& f, long long& first, long long& last);

// One group's list (0: every group, the empty list).
std::vector<long long> groupsOf(long long group) {
    return group == 0 ? std::vector<long long>{} : std::vector<long long>{group};
}

// The window's failed reports by cause, per (group, resolver), from the index of failed facts
// over the window's ids (the verdict written out, so that the partial index serves it).
bool windowCauses(SqlConnection& db, const FlagRule& rule, const std::vector<long long>& groups,
                  long long onlyResolver, std::vector<WindowResolver>& rows) {
    ReportFilter days;
    days.firstDay = windowFirstDay(rule);
    long long first = 0, last = 0;
    if (!dayIds(db, days, first, last)) return false;
    Sql sql;
    (sql << "SELECT n.group_id, f.resolver_id, f.cause, count(*) FROM report_facts f"
            " JOIN school_names n ON n.id = f.name_id WHERE f.verdict = 2"
            " AND f.id BETWEEN ? AND ?")
        .bind(first)
        .bind(last);
    if (!groups.empty()) sql << " AND " + inGroups(db, sql, "n.group_id", groups);
    if (onlyResolver != 0) (sql << " AND f.resolver_id = ?").bind(onlyResolver);
    sql << " GROUP BY n.group_id, f.resolver_id, f.cause";
    SqlRows counted;
    if (!sql.run(db, counted)) return false;
    std::map<std::pair<long long, long long>, WindowResolver*> byKey;
    for (WindowResolver& w : rows) byKey[{w.group, w.resolver}] = &w;
    for (std::size_t i = 0; i < counted.rows.size(); ++i) {
        const auto w = byKey.find({sqlRowInt(counted, i, 0), sqlRowInt(counted, i, 1)});
        if (w == byKey.end()) continue;
        const auto cause = static_cast<std::size_t>(causeOfNumber(sqlRowInt(counted, i, 2)));
        w->second->causes[cause] += sqlRowInt(counted, i, 3);
    }
    return true;
}

// groups empty: every group's.
bool windowResolvers(SqlConnection& db, const FlagRule& rule, const std::vector<long long>& groups,
                     long long onlyResolver, std::vector<WindowResolver>& out) {
    Sql sql;
    sql << "SELECT d.group_id, d.resolver_id, sum(d.ok), sum(d.mismatch), sum(d.failed),"
           " sum(d.unknown), max(d.last_at), (SELECT " +
               bytePrefix(db, "r.address", 64) +
               " FROM resolvers r WHERE r.id = d.resolver_id) FROM resolver_days d WHERE d.day >= "
               "?";
    sql.bind(windowFirstDay(rule));
    // The few groups' rows through the index by group and day (resolver_days_group).
    if (!groups.empty()) sql << " AND " + inGroups(db, sql, "d.group_id", groups);
    if (onlyResolver != 0) (sql << " AND d.resolver_id = ?").bind(onlyResolver);
    sql << " GROUP BY d.group_id, d.resolver_id";
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    std::vector<WindowResolver> found;
    bool anyFailed = false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        WindowResolver& w = found.emplace_back();
        w.group = sqlRowInt(rows, i, 0);
        w.resolver = sqlRowInt(rows, i, 1);
        w.verdicts = countsAt(rows, i, 2);
        w.lastAt = sqlRowText(rows, i, 6);
        w.address = sqlRowText(rows, i, 7);
        anyFailed = anyFailed || w.verdicts[2] > 0;
    }
    if (anyFailed && !windowCauses(db, rule, groups, onlyResolver, found)) return false;
    for (WindowResolver& w : found) {
        w.state = judge(rule, w);
        out.push_back(std::move(w));
    }
    return true;
}

struct GroupInfo {
    std::string key, display;
    bool cut = false;
    long long newest = 0, exits = 0, names = 0;
};

bool groupInfo(SqlConnection& db, long long onlyGroup,
               std::unordered_map<long long, GroupInfo>& out) {
    const std::string cut = std::to_string(kNameBytes);
    Sql sql;
    sql << "SELECT g.id, " + bytePrefix(db, "g.key", kNameBytes) + ", " +
               bytePrefix(db, "g.display", kNameBytes) + ", CASE WHEN " + byteLength(db, "g.key") +
               " > " + cut + " OR " + byteLength(db, "g.display") + " > " + cut +
               " THEN 1 ELSE 0 END"
               ", (SELECT coalesce(max(f.id), 0) FROM report_facts f WHERE f.name_id IN"
               " (SELECT n.id FROM school_names n WHERE n.group_id = g.id)),"
               " (SELECT count(*) FROM school_exits e WHERE e.group_id = g.id),"
               " (SELECT count(*) FROM school_names n WHERE n.group_id = g.id)"
               " FROM school_groups g";
    if (onlyGroup != 0) (sql << " WHERE g.id = ?").bind(onlyGroup);
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        GroupInfo& g = out[sqlRowInt(rows, i, 0)];
        g.key = sqlRowText(rows, i, 1);
        g.display = sqlRowText(rows, i, 2);
        g.cut = sqlRowInt(rows, i, 3) != 0;
        g.newest = sqlRowInt(rows, i, 4);
        g.exits = sqlRowInt(rows, i, 5);
        g.names = sqlRowInt(rows, i, 6);
    }
    return true;
}

// The key and name of each group counted in `of` (a resolver's schools), not of every group.
bool groupNames(SqlConnection& db, const std::unordered_map<long long, Summed>& of,
                std::unordered_map<long long, GroupInfo>& out) {
    if (of.empty()) return true;
    std::vector<long long> ids;
    ids.reserve(of.size());
    for (const auto& [id, counted] : of) ids.push_back(id);
    Sql sql;
    sql << "SELECT g.id, " + bytePrefix(db, "g.key", kNameBytes) + ", " +
               bytePrefix(db, "g.display", kNameBytes) + " FROM school_groups g WHERE " +
               inGroups(db, sql, "g.id", ids);
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        GroupInfo& g = out[sqlRowInt(rows, i, 0)];
        g.key = sqlRowText(rows, i, 1);
        g.display = sqlRowText(rows, i, 2);
    }
    return true;
}

// The addresses of the group's resolvers (its all-time rows name them all).
bool resolverNames(SqlConnection& db, long long group, std::size_t prefixBytes,
                   std::unordered_map<long long, std::string>& out) {
    const std::string column = prefixBytes == kWholeFields ? std::string("address")
                                                           : bytePrefix(db, "address", prefixBytes);
    SqlRows rows;
    if (!(Sql() << "SELECT id, " + column +
                       " FROM resolvers WHERE id IN (SELECT resolver_id FROM resolver_totals"
                       " WHERE group_id = ?)")
             .bind(group)
             .run(db, rows))
        return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i)
        out[sqlRowInt(rows, i, 0)] = sqlRowText(rows, i, 1);
    return true;
}

// The schools (one, when onlyGroup is set) with their counts and resolvers' window counts.
bool schoolRows(SqlConnection& db, const ReportFilter& f, const FlagRule& rule, long long onlyGroup,
                std::vector<SchoolRow>& out) {
    std::unordered_map<long long, GroupInfo> groups;
    std::unordered_map<long long, Summed> all, window;
    std::vector<WindowResolver> resolvers;
    if (!groupInfo(db, onlyGroup, groups) || !groupCounts(db, f, onlyGroup, all) ||
        !windowCounts(db, f, rule, onlyGroup, window) ||
        !windowResolvers(db, rule, groupsOf(onlyGroup), 0, resolvers))
        return false;
    const std::string& searched = f.searchKey;
    std::unordered_map<long long, SchoolRow> rows;
    for (const auto& [id, g] : groups) {
        const auto counted = all.find(id);
        SchoolRow row;
        if (counted != all.end()) {
            row.verdicts = counted->second.verdicts;
            row.lastAt = counted->second.lastAt;
        }
        row.reports = totalOf(row.verdicts);
        // Under a filter a school without a matching report is not listed.
        if (filtered(f) && row.reports == 0 && onlyGroup == 0) continue;
        if (!searched.empty() && g.key.find(searched) == std::string::npos) continue;
        row.key = g.key;
        row.school = g.display;
        row.cut = g.cut;
        row.newestReport = g.newest;
        row.exits = g.exits;
        row.names = g.names;
        row.sortName = groupCollationKey(id, g.display);
        const auto w = window.find(id);
        if (w != window.end()) row.windowVerdicts = w->second.verdicts;
        row.windowReports = totalOf(row.windowVerdicts);
        rows.emplace(id, std::move(row));
    }
    // A school is as bad as its worst resolver in the window.
    for (const WindowResolver& w : resolvers) {
        const auto row = rows.find(w.group);
        if (row == rows.end()) continue;
        row->second.state = worse(row->second.state, w.state);
        if (isFlagged(w.state)) ++row->second.flaggedResolvers;
    }
    for (auto& [id, row] : rows) out.push_back(std::move(row));
    return true;
}

// The ids of a day range's reports lie between its days' first and last ids (the summary keeps
// them), which bounds a scan by id where an index on the time would cost every commit a page.
bool dayIds(SqlConnection& db, const ReportFilter& f, long long& first, long long& last) {
    Sql sql;
    sql << "SELECT coalesce(min(first_id), 0), coalesce(max(last_id), -1) FROM day_counts a"
           " WHERE 1 = 1";
    ReportFilter days;
    days.firstDay = f.firstDay;
    days.lastDay = f.lastDay;
    summaryConditions(sql, "a", days);
    SqlRows rows;
    if (!sql.run(db, rows) || rows.rows.empty()) return false;
    first = sqlRowInt(rows, 0, 0);
    last = sqlRowInt(rows, 0, 1);
    return true;
}

// Conditions on the reports table (alias r) and its facts (f) for a filter and a group (0:
// any).
// The facts alone serve every condition but the time, which only a day range asks the reports
// for. broadSearch: the search takes in much of the file, so the ids are better walked in order
// (the "+" keeps SQLite from the name index, whose ids it would have to sort).
bool reportConditions(SqlConnection& db, Sql& sql, const ReportFilter& f, long long group,
                      bool broadSearch = false) {
    if (group != 0)
        (sql << " AND f.name_id IN (SELECT id FROM school_names WHERE group_id = ?)").bind(group);
    scopeNames(db, sql, f.scope, broadSearch);
    if (!f.search.empty()) {
        SearchMatch match;
        if (!searchGroups(db, f, match)) return false;
        sql << std::string(broadSearch ? " AND +f.name_id" : " AND f.name_id") +
                   " IN (SELECT n.id FROM school_names n WHERE " +
                   inGroups(db, sql, "n.group_id", match.groups) + ")";
    }
    std::string from, to;
    if (!utcRangeOfLocalDays(f.firstDay, f.lastDay, from, to)) return false;
    if (!from.empty() || !to.empty()) {
        long long first = 0, last = 0;
        if (!dayIds(db, f, first, last)) return false;
        (sql << " AND f.id BETWEEN ? AND ?").bind(first).bind(last);
    }
    const std::string at = "(SELECT t.received_at FROM reports t WHERE t.id = f.id)";
    if (!from.empty()) (sql << " AND " + at + " >= ?").bind(from);
    if (!to.empty()) (sql << " AND " + at + " < ?").bind(to);
    if (f.verdict) (sql << " AND f.verdict = ?").bind(static_cast<long long>(*f.verdict));
    if (!f.exitCarrier.empty()) (sql << " AND f.exit_carrier = ?").bind(f.exitCarrier);
    if (f.cause != FailureCause::None)
        (sql << " AND f.verdict = 2 AND f.cause = ?")
            .bind(static_cast<long long>(causeNumber(f.cause)));
    return true;
}

// The columns a report is read back from; legacy ones cut in SQL when asked, so a long value
// of an old row never reaches this process whole.
std::string reportColumns(const SqlConnection& db, std::size_t prefixBytes) {
    std::string sql = "SELECT r.id, r.received_at, r.peer, f.verdict, f.exit_carrier, r.body";
    for (const std::string_view c : kLegacyColumns) {
        const std::string column = "r." + std::string(c);
        sql += ", " + (prefixBytes == kWholeFields ? column : bytePrefix(db, column, prefixBytes));
    }
    return sql +
           ", (SELECT g.key FROM school_names n JOIN school_groups g ON g.id = n.group_id"
           " WHERE n.id = f.name_id), f.cause FROM reports r JOIN report_facts f ON f.id = r.id";
}

std::string cutTo(std::string value, std::size_t prefixBytes) {
    if (prefixBytes != kWholeFields && value.size() > prefixBytes) value.resize(prefixBytes);
    return value;
}

bool reportRow(const SqlRows& rows, std::size_t i, std::size_t prefixBytes, bool withRawBody,
               ReportRow& row) {
    const auto& at = rows.rows.at(i);
    row.id = sqlRowInt(rows, i, 0);
    std::array<std::string_view, 9> legacy;
    for (std::size_t c = 0; c < 9; ++c)
        if (at.at(6 + c)) legacy[c] = *at[6 + c];
    CheckedReport fields;
    std::string raw;
    // A row stored before bodies were encoded has no body (null, or empty as SQLite reads it).
    const std::optional<std::string>& body = at.at(5);
    const bool packed = body && !body->empty();
    if (!readStoredReport(packed ? body->data() : nullptr, packed ? body->size() : 0, legacy,
                          fields, raw))
        return false;
    const std::string peer = sqlRowText(rows, i, 2);
    const Diagnosis d = diagnoseStored(peer, fields, nullptr);
    // The answers as parsed ("address (carrier), ..."), from c4_result.
    row.answers =
        cutTo(answersText(parseAnswers(fields[ReportField::C4Result]).answers), prefixBytes);
    row.receivedAt = sqlRowText(rows, i, 1);
    row.peer = cutTo(peer, prefixBytes);
    for (std::size_t f = 0; f < fields.fields.size(); ++f)
        row.report.fields[f] = cutTo(std::move(fields.fields[f]), prefixBytes);
    row.rawBody = withRawBody ? cutTo(std::move(raw), prefixBytes) : std::string();
    const long long v = sqlRowInt(rows, i, 3);
    row.verdict = kVerdictCodes[v >= 0 && v < 4 ? static_cast<std::size_t>(v) : 3];
    row.exitCarrier = sqlRowText(rows, i, 4);
    row.exitIP = d.exitAddress;
    row.firstDNS = cutTo(d.firstDNS, prefixBytes);
    row.schoolKey = cutTo(sqlRowText(rows, i, 15), prefixBytes);
    row.cause = causeCode(causeOfNumber(sqlRowInt(rows, i, 16)));
    return true;
}

// A school list's statement: the summary rows of the groups (school_totals, t) with their
// names (g), the counts of the filter's verdict (all of them without one) and the sort's column.
struct ListQuery {
    SchoolSort sort;
    std::string counts[4], lastAt, order;
};

std::string indexedColumn(SchoolSort sort, const std::string& a);

// An unfiltered list's FROM and WHERE, appended to sql.
void listFrom(Sql& sql) {
    sql << " FROM school_totals t JOIN school_groups g ON g.id = t.group_id";
    // The bucket of names past their client's cap is shown apart (queryOverCap).
    (sql << " WHERE g.key <> ?").bind(std::string(kOverCapKey));
}

ListQuery listQuery(const ReportFilter& f, SchoolSort sort) {
    ListQuery q;
    q.sort = sort;
    const int only = f.verdict ? static_cast<int>(*f.verdict) : -1;
    for (std::size_t v = 0; v < 4; ++v)
        q.counts[v] = only < 0 || static_cast<std::size_t>(only) == v
                          ? "t." + std::string(kVerdictColumns[v])
                          : std::string("0");
    q.lastAt = "t.last_at";
    q.order = indexedColumn(sort, "t");
    return q;
}

// The columns readList takes: a group's row (t) and names (g), the counts, the sort value.
std::string listColumns(const SqlConnection& db, const ListQuery& q, const std::string& order) {
    return "SELECT t.group_id, " + bytePrefix(db, "g.key", kNameBytes) + ", " +
           bytePrefix(db, "g.display", kNameBytes) + ", CASE WHEN " + byteLength(db, "g.key") +
           " > " + std::to_string(kNameBytes) + " OR " + byteLength(db, "g.display") + " > " +
           std::to_string(kNameBytes) +
           " THEN 1 ELSE 0 END, t.newest_id, t.exits, t.names, t.w_ok, t.w_mismatch,"
           " t.w_failed, t.w_unknown, t.flagged, t.state, " +
           q.counts[0] + ", " + q.counts[1] + ", " + q.counts[2] + ", " + q.counts[3] + ", " +
           q.lastAt + ", " + order;
}

// "AND (order, group) < (?, ?)" (or > ascending) after the cursor, when one is set.
void afterCursor(Sql& sql, SchoolSort sort, const std::string& order, const std::string& group,
                 const SchoolCursor* after) {
    if (after == nullptr || !after->set) return;
    sql << " AND (" + order + ", " + group + ") " + (sort.descending ? "<" : ">") + " (?, ?)";
    if (textSort(sort))
        sql.bind(after->value);
    else
        sql.bind(std::strtoll(after->value.c_str(), nullptr, 10));
    sql.bind(after->id);
}

// The rows' statement, after the cursor when one is given, in the list's order.
Sql listRows(const SqlConnection& db, const ListQuery& q, const SchoolCursor* after) {
    Sql sql;
    sql << listColumns(db, q, q.order);
    listFrom(sql);
    afterCursor(sql, q.sort, q.order, "t.group_id", after);
    const char* dir = q.sort.descending ? " DESC" : "";
    sql << " ORDER BY " + q.order + dir + ", t.group_id" + dir;
    return sql;
}

// Every school: the count the writer keeps rather than a pass over the rows.
bool countList(SqlConnection& db, long long& total) {
    Sql count;
    (count << "SELECT n - (SELECT count(*) FROM school_groups WHERE hash = ? AND key = ?)"
              " FROM school_count")
        .bind(textHash(kOverCapKey))
        .bind(std::string(kOverCapKey));
    SqlRows rows;
    if (!count.run(db, rows) || rows.rows.empty()) return false;
    total = sqlRowInt(rows, 0, 0);
    return true;
}

bool readList(SqlConnection& db, const Sql& sql, SchoolPage& out,
              std::vector<long long>* groups = nullptr) {
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        if (groups != nullptr) groups->push_back(sqlRowInt(rows, i, 0));
        SchoolRow r;
        r.key = sqlRowText(rows, i, 1);
        r.school = sqlRowText(rows, i, 2);
        r.cut = sqlRowInt(rows, i, 3) != 0;
        r.newestReport = sqlRowInt(rows, i, 4);
        r.exits = sqlRowInt(rows, i, 5);
        r.names = sqlRowInt(rows, i, 6);
        r.windowVerdicts = countsAt(rows, i, 7);
        r.windowReports = totalOf(r.windowVerdicts);
        r.flaggedResolvers = sqlRowInt(rows, i, 11);
        const long long state = sqlRowInt(rows, i, 12);
        r.state = state >= 0 && state <= static_cast<long long>(ResolverState::Fine)
                      ? static_cast<ResolverState>(state)
                      : ResolverState::Fine;
        r.verdicts = countsAt(rows, i, 13);
        r.reports = totalOf(r.verdicts);
        r.lastAt = sqlRowText(rows, i, 17);
        r.place = {true, sqlRowText(rows, i, 18), sqlRowInt(rows, i, 0)};
        out.next = r.place;
        out.rows.push_back(std::move(r));
    }
    return true;
}

// Whether the filter counts from the day summaries (days or a carrier), not the all-time rows.
bool byDays(const ReportFilter& f) {
    return !f.firstDay.empty() || !f.lastDay.empty() || !f.exitCarrier.empty();
}

// The sort's own column of school_totals (alias a): its index is what a filtered list walks.
std::string indexedColumn(SchoolSort sort, const std::string& a) {
    switch (sort.key) {
        case SchoolSortKey::Triage:
            return a + ".triage";
        case SchoolSortKey::School:
            return a + ".display_order";
        case SchoolSortKey::Reports:
            return a + ".reports";
        case SchoolSortKey::Last:
            return a + ".last_at";
        case SchoolSortKey::Ok:
        case SchoolSortKey::Mismatch:
        case SchoolSortKey::Failed:
        case SchoolSortKey::Unknown: {
            const auto v = static_cast<std::size_t>(static_cast<int>(sort.key) -
                                                    static_cast<int>(SchoolSortKey::Ok));
            return a + "." + kVerdictColumns[v] + "_share";
        }
        case SchoolSortKey::Exits:
            break;
    }
    return a + ".exits";
}

// The statement part shared by a filtered scan and its end: the sort's index after the
// cursor ("FROM ... WHERE ..."), or a search's few groups (then sorted by a value that is no
// index's, so that they are looked up by id, not found by walking the index).
struct ScanSource {
    SchoolSort sort;
    const SchoolCursor* after = nullptr;
    const std::vector<long long>* groups = nullptr;  // a search's (null: every group)
};

std::string scanOrder(const ScanSource& from, const std::string& column) {
    if (from.groups == nullptr) return column;
    return textSort(from.sort) ? column + " || ''" : column + " + 0";
}

void scanFrom(const SqlConnection& db, Sql& sql, const ScanSource& from,
              const std::string& column) {
    sql << " FROM school_totals w WHERE 1 = 1";
    if (from.groups != nullptr) sql << " AND " + inGroups(db, sql, "w.group_id", *from.groups);
    afterCursor(sql, from.sort, column, "w.group_id", from.after);
    const char* dir = from.sort.descending ? " DESC" : "";
    sql << " ORDER BY " + scanOrder(from, column) + dir + ", w.group_id" + dir;
}

// The schools a filtered scan reads (s: group_id and the sort value o): the next scanRows
// entries of the sort's index after the cursor.
void scanWindow(const SqlConnection& db, Sql& sql, const ScanSource& from, long long scanRows) {
    const std::string column = indexedColumn(from.sort, "w");
    sql << " FROM (SELECT w.group_id, " + column + " AS o";
    scanFrom(db, sql, from, column);
    (sql << " LIMIT ?) s").bind(scanRows);
}

// The read schools (t, g) with a report under the filter: one probe of the group's day
// summaries (by the index on group and day) or a column of its row.
// searched: the search's text is looked for in each row's key here (a scope's few rows), not
// found beforehand (searchGroups).
void matchConditions(const SqlConnection& db, Sql& sql, const ReportFilter& f, bool searched) {
    (sql << " WHERE g.key <> ?").bind(std::string(kOverCapKey));
    if (searched && !f.search.empty()) (sql << " AND " + holds(db, "g.key")).bind(f.searchKey);
    const std::string only =
        f.verdict ? std::string(kVerdictColumns[static_cast<std::size_t>(*f.verdict)]) : "";
    if (byDays(f)) {
        sql << " AND EXISTS (SELECT 1 FROM day_counts a WHERE a.group_id = t.group_id";
        summaryConditions(sql, "a", f);
        sql << (only.empty() ? std::string(")") : " AND a." + only + " > 0)");
    } else if (!only.empty()) {
        sql << " AND t." + only + " > 0";
    }
}

// The filter's counts of a page's groups from their day summaries.
bool pageCounts(SqlConnection& db, const ReportFilter& f, const std::vector<long long>& groups,
                std::unordered_map<long long, Summed>& out) {
    if (groups.empty()) return true;
    Sql sql;
    sql << "SELECT group_id, " + verdictSums(f) +
               ", max(last_at) FROM day_counts a WHERE a.group_id IN (";
    for (std::size_t i = 0; i < groups.size(); ++i) (sql << (i == 0 ? "?" : ", ?")).bind(groups[i]);
    sql << ")";
    summaryConditions(sql, "a", f);
    sql << " GROUP BY group_id";
    return sumInto(db, sql, out);
}

// Where a scan that read its whole window ends: the window's last entry (none: it read to the
// end of the index).
bool scanEnd(SqlConnection& db, const ScanSource& from, long long scanRows, SchoolCursor& end) {
    const std::string column = indexedColumn(from.sort, "w");
    Sql sql;
    sql << "SELECT w.group_id, " + column;
    scanFrom(db, sql, from, column);
    (sql << " LIMIT 1 OFFSET ?").bind(scanRows - 1);
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    end = {};
    if (!rows.rows.empty()) end = {true, sqlRowText(rows, 0, 1), sqlRowInt(rows, 0, 0)};
    return true;
}

// A page's schools' counts under a day or carrier filter (from their day summaries).
bool takePageCounts(SqlConnection& db, const ReportFilter& f, const std::vector<long long>& groups,
                    SchoolPage& out) {
    if (!byDays(f)) return true;
    std::unordered_map<long long, Summed> counts;
    if (!pageCounts(db, f, groups, counts)) return false;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SchoolRow& r = out.rows[i];
        r.verdicts = counts[groups[i]].verdicts;
        r.reports = totalOf(r.verdicts);
        r.lastAt = counts[groups[i]].lastAt;
    }
    return true;
}

// A scoped list's page: the scope's schools (at most kMaxScopeItems) read by their keys, those
// with a report under the filter, in the order of the sort's all-time values; the total counted
// over the same rows. The work is the scope's, never the index of every school.
bool readScoped(SqlConnection& db, const ReportFilter& f, SchoolSort sort,
                const SchoolCursor* after, long long offset, long long limit, bool withTotal,
                SchoolPage& out) {
    ReportFilter verdictOnly;
    verdictOnly.verdict = f.verdict;
    const ListQuery q = listQuery(verdictOnly, sort);
    const auto from = [&](Sql& sql) {
        sql << " FROM school_totals t JOIN school_groups g ON g.id = t.group_id";
        matchConditions(db, sql, f, true);  // the search in each of the scope's few keys
        scopeCondition(db, sql, "t.group_id", f.scope);
        return true;
    };
    out.total = -1;
    if (withTotal) {
        Sql count;
        count << "SELECT count(*)";
        SqlRows rows;
        if (!from(count) || !count.run(db, rows) || rows.rows.empty()) return false;
        out.total = sqlRowInt(rows, 0, 0);
    }
    Sql sql;
    sql << listColumns(db, q, q.order);
    if (!from(sql)) return false;
    afterCursor(sql, sort, q.order, "t.group_id", after);
    const char* dir = sort.descending ? " DESC" : "";
    (sql << " ORDER BY " + q.order + dir + ", t.group_id" + dir + " LIMIT ? OFFSET ?")
        .bind(limit < 0 ? std::numeric_limits<long long>::max() : limit)
        .bind(std::max(offset, 0LL));
    std::vector<long long> groups;
    return readList(db, sql, out, &groups) && takePageCounts(db, f, groups, out);
}

// A filtered list's page (filteredList): the window's schools with a report under the filter,
// in the order of their all-time values, with the filter's counts.
bool readFiltered(SqlConnection& db, const ReportFilter& f, SchoolSort sort,
                  const SchoolCursor* after, long long offset, long long limit, long long scanRows,
                  SchoolPage& out) {
    ReportFilter verdictOnly;
    verdictOnly.verdict = f.verdict;
    const ListQuery q = listQuery(verdictOnly, sort);
    scanRows = std::max(scanRows, 1LL);
    SearchMatch match;
    if (!searchGroups(db, f, match)) return false;
    out.searchCut = match.cut;
    const ScanSource from{sort, after, f.search.empty() ? nullptr : &match.groups};
    Sql sql;
    sql << listColumns(db, q, "s.o");
    scanWindow(db, sql, from, scanRows);
    sql << " JOIN school_totals t ON t.group_id = s.group_id"
           " JOIN school_groups g ON g.id = t.group_id";
    matchConditions(db, sql, f, false);
    const char* dir = sort.descending ? " DESC" : "";
    (sql << " ORDER BY s.o" + std::string(dir) + ", t.group_id" + dir + " LIMIT ? OFFSET ?")
        .bind(limit < 0 ? scanRows : limit)
        .bind(std::max(offset, 0LL));
    out.total = -1;
    std::vector<long long> groups;
    if (!readList(db, sql, out, &groups) || !takePageCounts(db, f, groups, out)) return false;
    if (limit >= 0 && static_cast<long long>(out.rows.size()) >= limit) return true;
    SchoolCursor end;
    if (!scanEnd(db, from, scanRows, end)) return false;
    if (end.set) {
        out.next = end;
        out.scanStopped = true;
    }
    return true;
}
}  // namespace

long long totalOf(const VerdictCounts& counts) {
    return counts[0] + counts[1] + counts[2] + counts[3];
}

SchoolSort schoolSortOf(const std::string& name, const std::string& direction) {
    SchoolSort sort;
    for (std::size_t i = 0; i < kSchoolSortKeys.size(); ++i)
        if (name == kSchoolSortKeys[i]) sort.key = static_cast<SchoolSortKey>(i);
    // Names sort A to Z first, counts most first.
    sort.descending = sort.key != SchoolSortKey::School;
    if (direction == "asc") sort.descending = false;
    if (direction == "desc") sort.descending = true;
    if (sort.key == SchoolSortKey::Triage) sort.descending = true;
    return sort;
}

bool queryOverCap(SqlConnection& db, OverCapRow& out) {
    SqlRows rows;
    if (!(Sql() << "SELECT t.reports, t.last_at FROM school_totals t JOIN school_groups g"
                   " ON g.id = t.group_id WHERE g.hash = ? AND g.key = ?")
             .bind(textHash(kOverCapKey))
             .bind(std::string(kOverCapKey))
             .run(db, rows))
        return false;
    out = {};
    if (!rows.rows.empty()) out = {sqlRowInt(rows, 0, 0), sqlRowText(rows, 0, 1)};
    return true;
}

bool textSort(SchoolSort sort) {
    return sort.key == SchoolSortKey::School || sort.key == SchoolSortKey::Last;
}

bool filteredList(const ReportFilter& filter) {
    return filtered(filter);
}

bool querySchools(SqlConnection& db, const ReportFilter& filter, const FlagRule&, SchoolSort sort,
                  long long offset, long long limit, SchoolPage& out, long long scanRows) {
    if (!filter.scope.all) return readScoped(db, filter, sort, nullptr, offset, limit, true, out);
    if (filteredList(filter))
        return readFiltered(db, filter, sort, nullptr, offset, limit, scanRows, out);
    const ListQuery q = listQuery(filter, sort);
    if (!countList(db, out.total)) return false;
    Sql sql = listRows(db, q, nullptr);
    (sql << " LIMIT ? OFFSET ?")
        .bind(limit < 0 ? std::numeric_limits<long long>::max() : limit)
        .bind(std::max(offset, 0LL));
    return readList(db, sql, out);
}

bool querySchoolsAfter(SqlConnection& db, const ReportFilter& filter, SchoolSort sort,
                       const SchoolCursor& after, long long limit, bool withTotal, SchoolPage& out,
                       long long scanRows) {
    if (!filter.scope.all) return readScoped(db, filter, sort, &after, 0, limit, withTotal, out);
    if (filteredList(filter))
        return readFiltered(db, filter, sort, &after, 0, limit, scanRows, out);
    const ListQuery q = listQuery(filter, sort);
    out.total = -1;
    if (withTotal && !countList(db, out.total)) return false;
    Sql sql = listRows(db, q, &after);
    (sql << " LIMIT ?").bind(limit);
    return readList(db, sql, out);
}

std::optional<SchoolRow> querySchool(SqlConnection& db, const std::string& keyOrName,
                                     const ReportFilter& filter, const FlagRule& rule) {
    const long long group = groupOf(db, keyOrName);
    if (group == 0 || !filter.scope.holds(group)) return std::nullopt;
    ReportFilter f = filter;
    f.search.clear();  // the school is named already
    f.searchKey.clear();
    std::vector<SchoolRow> rows;
    if (!schoolRows(db, f, rule, group, rows) || rows.empty()) return std::nullopt;
    // The whole key and name: this page is about this school alone.
    SqlRows whole;
    if (!(Sql() << "SELECT key, display FROM school_groups WHERE id = ?")
             .bind(group)
             .run(db, whole) ||
        whole.rows.empty())
        return std::nullopt;
    rows[0].key = sqlRowText(whole, 0, 0);
    rows[0].school = sqlRowText(whole, 0, 1);
    rows[0].cut = false;
    return std::move(rows[0]);
}

bool querySchoolDNS(SqlConnection& db, const std::string& key, const ReportFilter& filter,
                    const FlagRule& rule, long long limit, std::size_t prefixBytes,
                    std::vector<ResolverRow>& out) {
    const long long group = groupOf(db, key);
    if (group == 0 || !filter.scope.holds(group)) return true;
    std::unordered_map<long long, Summed> all;
    Sql sql;
    if (filter.firstDay.empty() && filter.lastDay.empty() && filter.exitCarrier.empty()) {
        sql << "SELECT resolver_id, " + verdictSums(filter) +
                   ", max(last_at) FROM resolver_totals a WHERE a.group_id = ?";
        sql.bind(group);
    } else {
        sql << "SELECT resolver_id, " + verdictSums(filter) +
                   ", max(last_at) FROM resolver_days a WHERE a.group_id = ?";
        sql.bind(group);
        summaryConditions(sql, "a", filter);
    }
    sql << " GROUP BY resolver_id";
    std::vector<WindowResolver> window;
    std::unordered_map<long long, std::string> names;
    if (!sumInto(db, sql, all) || !windowResolvers(db, rule, groupsOf(group), 0, window) ||
        !resolverNames(db, group, prefixBytes, names))
        return false;
    std::unordered_map<long long, ResolverRow> rows;
    for (const auto& [id, counted] : all) {
        ResolverRow& r = rows[id];
        r.server = names[id];
        r.verdicts = counted.verdicts;
        r.reports = totalOf(r.verdicts);
        r.lastAt = counted.lastAt;
    }
    for (const WindowResolver& w : window) {
        const auto r = rows.find(w.resolver);
        if (r != rows.end()) takeWindow(r->second, w);
    }
    std::vector<ResolverRow> sorted;
    for (auto& [id, r] : rows)
        if (!filtered(filter) || r.reports > 0) sorted.push_back(std::move(r));
    std::sort(sorted.begin(), sorted.end(), [](const ResolverRow& a, const ResolverRow& b) {
        if (a.state != b.state) return stateRank(a.state) < stateRank(b.state);
        if (badOf(a.windowVerdicts) != badOf(b.windowVerdicts))
            return badOf(a.windowVerdicts) > badOf(b.windowVerdicts);
        if (a.verdicts[1] != b.verdicts[1]) return a.verdicts[1] > b.verdicts[1];
        if (a.reports != b.reports) return a.reports > b.reports;
        return a.server < b.server;
    });
    if (limit >= 0 && static_cast<long long>(sorted.size()) > limit)
        sorted.resize(static_cast<std::size_t>(limit));
    for (ResolverRow& r : sorted) out.push_back(std::move(r));
    return true;
}

GroupScope schoolAlone(SqlConnection& db, const std::string& key) {
    const long long group = groupOf(db, key);
    return onlyGroups(group == 0 ? std::vector<long long>{} : std::vector<long long>{group});
}

bool querySchoolNames(SqlConnection& db, const std::string& key, std::vector<SchoolNameRow>& out) {
    const long long group = groupOf(db, key);
    if (group == 0) return true;
    SqlRows rows;
    if (!(Sql() << "SELECT n.name, (SELECT count(*) FROM report_facts f"
                   " WHERE f.name_id = n.id) AS c, coalesce((SELECT r.received_at FROM"
                   " reports r WHERE r.id = (SELECT max(f.id) FROM report_facts f"
                   " WHERE f.name_id = n.id)), '') FROM school_names n"
                   " WHERE n.group_id = ? ORDER BY c DESC, n.name" +
                       bytewise(db))
             .bind(group)
             .run(db, rows))
        return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i)
        out.push_back({sqlRowText(rows, i, 0), sqlRowInt(rows, i, 1), sqlRowText(rows, i, 2)});
    return true;
}

std::optional<std::string> querySchoolOfReport(SqlConnection& db, long long id) {
    SqlRows rows;
    if (!(Sql() << "SELECT g.key FROM report_facts r JOIN school_names n ON n.id = r.name_id"
                   " JOIN school_groups g ON g.id = n.group_id WHERE r.id = ?")
             .bind(id)
             .run(db, rows) ||
        rows.rows.empty())
        return std::nullopt;
    return sqlRowText(rows, 0, 0);
}

namespace {

// " FROM <the resolver's summary> a WHERE ...": the resolver's rows under the filter, its search
// and the account's scope, through the index by resolver (all time) or by resolver and day.
void resolverRows(SqlConnection& db, Sql& sql, long long resolver, const ReportFilter& f,
                  const std::vector<long long>* searched) {
    const bool allTime = f.firstDay.empty() && f.lastDay.empty() && f.exitCarrier.empty();
    (sql << std::string(" FROM ") + (allTime ? "resolver_totals" : "resolver_days") +
                " a WHERE a.resolver_id = ?")
        .bind(resolver);
    if (!allTime) summaryConditions(sql, "a", f);
    if (searched != nullptr) sql << " AND " + inGroups(db, sql, "a.group_id", *searched);
    scopeCondition(db, sql, "a.group_id", f.scope);
}

// Under a filter a school without a matching report is not one of the resolver's.
std::string matchingGroups(const ReportFilter& f) {
    if (!filtered(f)) return " GROUP BY a.group_id";
    std::string sums = verdictSums(f);
    for (std::size_t at = 0; (at = sums.find(", ", at)) != std::string::npos;)
        sums.replace(at, 2, " + ");
    return " GROUP BY a.group_id HAVING " + sums + " > 0";
}

// The schools counted and their verdicts summed by the database, whatever their number.
bool resolverTotals(SqlConnection& db, long long resolver, const ReportFilter& f,
                    const std::vector<long long>* searched, ResolverPage& out) {
    Sql sql;
    sql << "SELECT count(*), coalesce(sum(v0), 0), coalesce(sum(v1), 0), coalesce(sum(v2), 0),"
           " coalesce(sum(v3), 0) FROM (SELECT a.group_id, " + verdictSums(f, true);
    resolverRows(db, sql, resolver, f, searched);
    sql << matchingGroups(f) + ") s";
    SqlRows rows;
    if (!sql.run(db, rows) || rows.rows.empty()) return false;
    out.schoolCount = sqlRowInt(rows, 0, 0);
    out.verdicts = countsAt(rows, 0, 1);
    out.reports = totalOf(out.verdicts);
    return true;
}

// The window of those schools together, and its failures by cause: two aggregates.
bool resolverWindow(SqlConnection& db, long long resolver, const ReportFilter& f,
                    const FlagRule& rule, const std::vector<long long>* searched,
                    ResolverPage& out) {
    const auto theirs = [&](Sql& sql, const std::string& column) {
        if (searched != nullptr) sql << " AND " + inGroups(db, sql, column, *searched);
        scopeCondition(db, sql, column, f.scope);
        if (!filtered(f)) return;
        sql << " AND " + column + " IN (SELECT a.group_id";
        resolverRows(db, sql, resolver, f, searched);
        sql << matchingGroups(f) + ")";
    };
    Sql sql;
    (sql << "SELECT coalesce(sum(d.ok), 0), coalesce(sum(d.mismatch), 0),"
            " coalesce(sum(d.failed), 0), coalesce(sum(d.unknown), 0) FROM resolver_days d"
            " WHERE d.resolver_id = ? AND d.day >= ?")
        .bind(resolver)
        .bind(windowFirstDay(rule));
    theirs(sql, "d.group_id");
    SqlRows rows;
    if (!sql.run(db, rows) || rows.rows.empty()) return false;
    out.windowVerdicts = countsAt(rows, 0, 0);
    out.windowReports = totalOf(out.windowVerdicts);
    out.window.ok = out.windowVerdicts[0];
    out.window.mismatch = out.windowVerdicts[1];
    out.window.failed = out.windowVerdicts[2];
    out.window.unknown = out.windowVerdicts[3];
    if (out.window.failed == 0) return true;
    ReportFilter days;
    days.firstDay = windowFirstDay(rule);
    long long first = 0, last = 0;
    if (!dayIds(db, days, first, last)) return false;
    Sql causes;
    (causes << "SELECT f.cause, count(*) FROM report_facts f JOIN school_names n"
               " ON n.id = f.name_id WHERE f.verdict = 2 AND f.id BETWEEN ? AND ?"
               " AND f.resolver_id = ?")
        .bind(first)
        .bind(last)
        .bind(resolver);
    theirs(causes, "n.group_id");
    causes << " GROUP BY f.cause";
    SqlRows counted;
    if (!causes.run(db, counted)) return false;
    for (std::size_t i = 0; i < counted.rows.size(); ++i) {
        const auto cause = static_cast<std::size_t>(causeOfNumber(sqlRowInt(counted, i, 0)));
        out.window.causes[cause] += sqlRowInt(counted, i, 1);
    }
    return true;
}

// One page of the resolver's schools by group id after (or before) the cursor, one row past
// it to tell whether there is more.
bool resolverSchools(SqlConnection& db, long long resolver, const ReportFilter& f,
                     const std::vector<long long>* searched, const IdPlace& at,
                     long long limit, std::vector<long long>& ids,
                     std::unordered_map<long long, Summed>& counted) {
    Sql sql;
    sql << "SELECT a.group_id, " + verdictSums(f) + ", max(a.last_at)";
    resolverRows(db, sql, resolver, f, searched);
    if (at.id > 0) (sql << (at.before ? " AND a.group_id < ?" : " AND a.group_id > ?")).bind(at.id);
    (sql << matchingGroups(f) + " ORDER BY a.group_id" + (at.before ? " DESC" : "") + " LIMIT ?")
        .bind(limit + 1);
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const long long id = sqlRowInt(rows, i, 0);
        ids.push_back(id);
        counted[id] = Summed{countsAt(rows, i, 1), sqlRowText(rows, i, 5)};
    }
    return true;
}

}  // namespace

long long queryGroupId(SqlConnection& db, const std::string& keyOrName) {
    return groupOf(db, keyOrName);
}

bool queryResolver(SqlConnection& db, const std::string& address, const ReportFilter& filter,
                   const FlagRule& rule, const IdPlace& at, long long limit,
                   ResolverPage& out) {
    out.address = address;
    const long long resolver = resolverOf(db, address);
    if (resolver == 0) return true;
    SearchMatch match;
    if (!filter.search.empty() && !searchGroups(db, filter, match)) return false;
    const std::vector<long long>* searched = filter.search.empty() ? nullptr : &match.groups;
    std::vector<long long> ids;
    std::unordered_map<long long, Summed> counted;
    if (!resolverTotals(db, resolver, filter, searched, out) ||
        !resolverWindow(db, resolver, filter, rule, searched, out) ||
        !resolverSchools(db, resolver, filter, searched, at, limit, ids, counted))
        return false;
    bool more = static_cast<long long>(ids.size()) > limit;
    // Before a cursor with less than a page left, or after one past the end: the first page.
    if ((at.before && !more) || (at.id > 0 && !at.before && ids.empty())) {
        ids.clear();
        counted.clear();
        if (!resolverSchools(db, resolver, filter, searched, {}, limit, ids, counted)) return false;
        more = static_cast<long long>(ids.size()) > limit;
        out.first = true;
    }
    if (more) ids.pop_back();
    if (at.before && !out.first) std::reverse(ids.begin(), ids.end());
    if (ids.empty()) return true;
    // Before a cursor there is always what follows it; after one, what precedes it.
    out.next = (at.before && !out.first) || more ? ids.back() : 0;
    out.previous = at.id > 0 && !out.first ? ids.front() : 0;
    std::vector<WindowResolver> window;
    std::unordered_map<long long, GroupInfo> groups;
    if (!windowResolvers(db, rule, ids, resolver, window) || !groupNames(db, counted, groups))
        return false;
    std::unordered_map<long long, const WindowResolver*> windowOf;
    for (const WindowResolver& w : window) windowOf[w.group] = &w;
    for (const long long id : ids) {
        ResolverSchoolRow& r = out.schools.emplace_back();
        r.key = groups[id].key;
        r.school = groups[id].display;
        r.verdicts = counted[id].verdicts;
        r.reports = totalOf(r.verdicts);
        r.lastAt = counted[id].lastAt;
        if (const auto w = windowOf.find(id); w != windowOf.end()) takeWindow(r, *w->second);
    }
    return true;
}

namespace {

// The page's ids from the facts and their index (after `window`, which orders and limits
// them), then its rows, newest first.
bool readReports(SqlConnection& db, const ReportFilter& filter, const std::string& key,
                 const std::function<void(Sql&)>& window, std::size_t prefixBytes,
                 bool withRawBody, std::vector<ReportRow>& out) {
    long long group = 0;
    if (!key.empty() && (group = groupOf(db, key)) == 0) return true;
    // A search that matches much of the file is walked in id order, one that matches little
    // through the name index.
    bool broad = false;
    if (!filter.search.empty() && group == 0) {
        ReportFilter all = filter;
        all.search.clear();
        all.searchKey.clear();
        const long long matching = countReports(db, filter, "");
        const long long total = countReports(db, all, "");
        broad = matching >= 0 && total > 0 && matching * 20 > total;
    }
    // The page's ids from the facts and their index, then its rows.
    Sql sql;
    sql << reportColumns(db, prefixBytes) +
               " WHERE r.id IN (SELECT f.id FROM report_facts f WHERE 1 = 1";
    if (!reportConditions(db, sql, filter, group, broad)) return false;
    window(sql);
    sql << ") ORDER BY r.id DESC";
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        ReportRow row;
        if (!reportRow(rows, i, prefixBytes, withRawBody, row)) return false;
        out.push_back(std::move(row));
    }
    return true;
}

}  // namespace

bool queryReports(SqlConnection& db, const ReportFilter& filter, const std::string& key,
                  long long offset, long long limit, std::size_t prefixBytes, bool withRawBody,
                  std::vector<ReportRow>& out) {
    const auto window = [&](Sql& sql) {
        (sql << " ORDER BY f.id DESC LIMIT ? OFFSET ?").bind(limit).bind(offset);
    };
    return readReports(db, filter, key, window, prefixBytes, withRawBody, out);
}

bool queryReportsAt(SqlConnection& db, const ReportFilter& filter, const std::string& key,
                    const IdPlace& at, long long limit, std::size_t prefixBytes,
                    std::vector<ReportRow>& out, bool& more) {
    const auto window = [&](Sql& sql) {
        if (at.id > 0) (sql << (at.before ? " AND f.id > ?" : " AND f.id < ?")).bind(at.id);
        (sql << (at.before ? " ORDER BY f.id LIMIT ?" : " ORDER BY f.id DESC LIMIT ?"))
            .bind(limit + 1);
    };
    if (!readReports(db, filter, key, window, prefixBytes, false, out)) return false;
    // The row past the page: the oldest read, or the newest when read from the cursor up.
    more = static_cast<long long>(out.size()) > limit;
    if (more) out.erase(at.before ? out.begin() : out.end() - 1);
    return true;
}

long long countReports(SqlConnection& db, const ReportFilter& filter, const std::string& key) {
    long long group = 0;
    if (!key.empty() && (group = groupOf(db, key)) == 0) return 0;
    // The summaries keep no causes: those are counted among the failed reports' facts.
    if (filter.cause != FailureCause::None) {
        Sql sql;
        sql << "SELECT count(*) FROM report_facts f WHERE 1 = 1";
        SqlRows rows;
        if (!reportConditions(db, sql, filter, group) || !sql.run(db, rows) || rows.rows.empty())
            return -1;
        return sqlRowInt(rows, 0, 0);
    }
    std::unordered_map<long long, Summed> counts;
    if (!groupCounts(db, filter, group, counts)) return -1;
    long long total = 0;
    for (const auto& [id, c] : counts) total += totalOf(c.verdicts);
    return total;
}

namespace {

// Whether the scope's reports are a small part of the file (under a twentieth): then a run of
// them is found through each name's ids rather than by walking every id in order.
bool sparseScope(SqlConnection& db, const GroupScope& scope, bool& sparse) {
    sparse = false;
    if (scope.all) return true;
    Sql sql;
    sql << "SELECT coalesce(sum(t.reports), 0), (SELECT coalesce(sum(ok + mismatch + failed +"
           " unknown), 0) FROM day_totals) FROM school_totals t WHERE 1 = 1";
    scopeCondition(db, sql, "t.group_id", scope);
    SqlRows rows;
    if (!sql.run(db, rows) || rows.rows.empty()) return false;
    sparse = sqlRowInt(rows, 0, 0) * 20 < sqlRowInt(rows, 0, 1);
    return true;
}

// The names the scope's groups merged (those the filter's search finds among them).
bool scopeNameIds(SqlConnection& db, const ReportFilter& f, std::vector<long long>& out) {
    Sql sql;
    sql << "SELECT n.id FROM school_names n WHERE 1 = 1";
    scopeCondition(db, sql, "n.group_id", f.scope);
    SqlRows rows;
    if (!searchCondition(db, sql, "n.group_id", f) || !sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) out.push_back(sqlRowInt(rows, i, 0));
    return true;
}

// The next take ids under the filter after afterId among names, in id order: each name's
// through the (name, id) index, at most take of each, so that a run reads the names times take
// index rows however many reports the scope or the file holds. A name that gave fewer than take
// and none past the run's last id has no more in this read transaction's snapshot: it is
// dropped from names for the next runs.
bool nextIdsOfNames(SqlConnection& db, const ReportFilter& f, std::vector<long long>& names,
                    long long afterId, long long take, std::vector<long long>& ids) {
    ReportFilter rest = f;
    rest.scope = GroupScope{};  // the names are the scope's, and those of its search
    searchFor(rest, "");
    std::vector<std::pair<long long, long long>> open;  // a name that gave take, its last id
    std::vector<std::pair<long long, long long>> spent;  // a name that gave fewer, its last id
    for (const long long name : names) {
        Sql sql;
        (sql << "SELECT f.id FROM report_facts f WHERE f.name_id = ? AND f.id > ?")
            .bind(name)
            .bind(afterId);
        if (!reportConditions(db, sql, rest, 0)) return false;
        (sql << " ORDER BY f.id LIMIT ?").bind(take);
        SqlRows rows;
        if (!sql.run(db, rows)) return false;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) ids.push_back(sqlRowInt(rows, i, 0));
        if (rows.rows.empty()) continue;
        const long long last = sqlRowInt(rows, rows.rows.size() - 1, 0);
        (static_cast<long long>(rows.rows.size()) == take ? open : spent).emplace_back(name, last);
    }
    std::sort(ids.begin(), ids.end());
    if (static_cast<long long>(ids.size()) > take) ids.resize(static_cast<std::size_t>(take));
    const long long through = ids.empty() ? afterId : ids.back();
    names.clear();
    for (const auto& [name, last] : open) names.push_back(name);
    for (const auto& [name, last] : spent)
        if (last > through) names.push_back(name);  // some of its ids are for a later run
    return true;
}

// One run's statement: the rows of ids found by name, or the rows after afterId in id order.
// False when a statement failed; full is whether the run found take rows.
bool reportRun(SqlConnection& db, const ReportFilter& filter, std::vector<long long>* names,
               long long afterId, long long take, SqlRows& rows, bool& full) {
    Sql sql;
    if (names != nullptr) {
        std::vector<long long> ids;
        if (!nextIdsOfNames(db, filter, *names, afterId, take, ids)) return false;
        full = static_cast<long long>(ids.size()) == take;
        if (ids.empty()) return true;
        (sql << reportColumns(db, kWholeFields) + " WHERE r.id " + db.dialect().inIds +
                    " ORDER BY r.id")
            .bind(idList(db, ids));
        return sql.run(db, rows);
    }
    // Both tables' keys bound: each side's index is entered at the cursor, not walked
    // from its start (a merge join would otherwise read every row before it).
    (sql << reportColumns(db, kWholeFields) + " WHERE r.id > ? AND f.id > ?")
        .bind(afterId)
        .bind(afterId);
    // A scope that is much of the file: its names and search checked as the ids go by.
    if (!reportConditions(db, sql, filter, 0, !filter.scope.all)) return false;
    (sql << " ORDER BY r.id LIMIT ?").bind(take);
    if (!sql.run(db, rows)) return false;
    full = static_cast<long long>(rows.rows.size()) == take;
    return true;
}

}  // namespace

bool forEachReport(SqlConnection& db, const ReportFilter& filter, long long afterId,
                   long long limit, const std::function<bool(const ReportRow&)>& row) {
    // A few rows per statement, so that no more than these few whole bodies are held at once.
    constexpr long long kRowsPerRun = 16;
    bool sparse = false;
    std::vector<long long> names;
    if (!sparseScope(db, filter.scope, sparse) ||
        (sparse && !scopeNameIds(db, filter, names)))
        return false;
    for (long long left = limit;;) {
        const long long take = left < 0 ? kRowsPerRun : std::min(left, kRowsPerRun);
        if (take == 0) return true;
        SqlRows rows;
        bool full = false;
        if (!reportRun(db, filter, sparse ? &names : nullptr, afterId, take, rows, full))
            return false;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            ReportRow r;
            if (!reportRow(rows, i, kWholeFields, true, r)) return false;
            afterId = r.id;
            if (!row(r)) return true;
        }
        if (!full) return true;
        if (left > 0) left -= take;
    }
}

std::optional<ReportRow> queryReport(SqlConnection& db, long long id, std::size_t prefixBytes) {
    SqlRows rows;
    if (!(Sql() << reportColumns(db, prefixBytes) + " WHERE r.id = ?").bind(id).run(db, rows) ||
        rows.rows.empty())
        return std::nullopt;
    ReportRow row;
    if (!reportRow(rows, 0, prefixBytes, true, row)) return std::nullopt;
    return row;
}

std::optional<std::string> queryRawBody(SqlConnection& db, long long id) {
    std::optional<ReportRow> row = queryReport(db, id, kWholeFields);
    if (!row) return std::nullopt;
    return std::move(row->rawBody);
}

bool queryDays(SqlConnection& db, const ReportFilter& filter, const std::string& firstDay,
               const std::string& lastDay, std::vector<DayCounts>& out) {
    ReportFilter f = filter;
    if (!firstDay.empty()) f.firstDay = std::max(firstDay, f.firstDay);
    if (!lastDay.empty()) f.lastDay = f.lastDay.empty() ? lastDay : std::min(lastDay, f.lastDay);
    Sql sql;
    // Without a search, a day's few rows per carrier; with one, its groups' rows.
    sql << "SELECT day, " + verdictSums(f) + " FROM " +
               (f.search.empty() && f.scope.all ? "day_totals" : "day_counts") + " a WHERE 1 = 1";
    summaryConditions(sql, "a", f);
    if (!searchCondition(db, sql, "a.group_id", f)) return false;
    scopeCondition(db, sql, "a.group_id", f.scope);
    sql << " GROUP BY day ORDER BY day";
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i)
        out.push_back(DayCounts{sqlRowText(rows, i, 0), countsAt(rows, i, 1)});
    return true;
}

bool queryDays(SqlConnection& db, const std::string& firstDay, std::vector<DayCounts>& out) {
    return queryDays(db, ReportFilter{}, firstDay, "", out);
}

bool queryFlaggedResolvers(SqlConnection& db, const FlagRule&, long long& flagged) {
    // The flagged groups are the top of the triage index.
    SqlRows rows;
    if (!(Sql() << "SELECT coalesce(sum(flagged), 0) FROM school_totals WHERE triage >= ?")
             .bind(stateRank(ResolverState::Fine) * kTriageRank)
             .run(db, rows) ||
        rows.rows.empty())
        return false;
    flagged = sqlRowInt(rows, 0, 0);
    return true;
}

bool queryResolverStates(SqlConnection& db, const FlagRule& rule, std::size_t limit,
                         std::size_t labelBytes, std::vector<ResolverStateRow>& out,
                         long long& total, long long& flagged) {
    // The worst schools by the triage index: each school not fine has a pair not fine, so the
    // pairs of the first `limit` of them hold the worst `limit` states of all.
    SqlRows worst;
    if (!(Sql() << "SELECT group_id FROM school_totals WHERE triage >= ?"
                   " ORDER BY triage DESC, group_id LIMIT ?")
             .bind(kTriageRank)
             .bind(static_cast<long long>(limit))
             .run(db, worst))
        return false;
    std::vector<long long> groups;
    for (std::size_t i = 0; i < worst.rows.size(); ++i) groups.push_back(sqlRowInt(worst, i, 0));
    std::vector<WindowResolver> window;
    if (!groups.empty() && !windowResolvers(db, rule, groups, 0, window)) return false;
    std::erase_if(window, [](const WindowResolver& w) { return w.state == ResolverState::Fine; });
    if (!queryFlaggedResolvers(db, rule, flagged)) return false;
    // The schools past those count their flagged pairs, or one not fine at least.
    const std::string pairs = "coalesce(sum(CASE WHEN flagged > 1 THEN flagged ELSE 1 END), 0)";
    SqlRows all, read;
    Sql readSql;
    readSql << "SELECT " + pairs + " FROM school_totals WHERE " +
                   inGroups(db, readSql, "group_id", groups);
    if (!(Sql() << "SELECT " + pairs + " FROM school_totals WHERE triage >= ?")
             .bind(kTriageRank)
             .run(db, all) ||
        all.rows.empty() || !readSql.run(db, read) || read.rows.empty())
        return false;
    total = static_cast<long long>(window.size()) + sqlRowInt(all, 0, 0) - sqlRowInt(read, 0, 0);
    // The worst first, so that a cut keeps what staff must act on.
    std::sort(window.begin(), window.end(), [](const WindowResolver& a, const WindowResolver& b) {
        if (stateRank(a.state) != stateRank(b.state))
            return stateRank(a.state) < stateRank(b.state);
        if (badOf(a.verdicts) != badOf(b.verdicts)) return badOf(a.verdicts) > badOf(b.verdicts);
        return std::pair(a.group, a.resolver) < std::pair(b.group, b.resolver);
    });
    if (window.size() > limit) window.resize(limit);
    std::set<std::pair<std::string, std::string>> seen;
    for (const WindowResolver& w : window) {
        // A byte past the label's length, to tell a display that is longer from one that fits.
        SqlRows rows;
        if (!(Sql() << "SELECT hash, " + bytePrefix(db, "display", labelBytes + 1) +
                           " FROM school_groups WHERE id = ?")
                 .bind(w.group)
                 .run(db, rows))
            return false;
        const std::string display = rows.rows.empty() ? "" : sqlRowText(rows, 0, 1);
        const auto groupHash =
            static_cast<unsigned long long>(rows.rows.empty() ? 0 : sqlRowInt(rows, 0, 0));
        ResolverStateRow row{
            metricLabel(display, labelBytes, groupHash),
            metricLabel(w.address, labelBytes, static_cast<unsigned long long>(textHash(w.address))),
            w.state};
        // Two groups of one display: the school's label takes its group's hash too.
        if (seen.contains({row.school, row.resolver}))
            row.school = metricLabel(display, labelBytes, groupHash, true);
        // Past that only a clash of hashes: left out, counted with the pairs past the bound.
        if (!seen.emplace(row.school, row.resolver).second) continue;
        out.push_back(std::move(row));
    }
    return true;
}

namespace {

// The id of a row of table (resolvers or exits) whose address is one of the texts; 0: none.
long long addressRow(SqlConnection& db, const char* table, const std::vector<std::string>& texts,
                     std::string& stored) {
    for (const std::string& t : texts) {
        SqlRows rows;
        Sql sql;
        if (std::string(table) == "resolvers")
            (sql << "SELECT id, address FROM resolvers WHERE hash = ? AND address = ?")
                .bind(textHash(t))
                .bind(t);
        else
            (sql << "SELECT id, address FROM exits WHERE address = ?").bind(t);
        if (sql.run(db, rows) && !rows.rows.empty()) {
            stored = sqlRowText(rows, 0, 1);
            return sqlRowInt(rows, 0, 0);
        }
    }
    return 0;
}

bool exitSchools(SqlConnection& db, long long exit, const GroupScope& scope,
                 std::vector<SchoolRow>& out) {
    const std::string cut = std::to_string(kNameBytes);
    Sql sql;
    (sql << "SELECT g.id, " + bytePrefix(db, "g.key", kNameBytes) + ", " +
                bytePrefix(db, "g.display", kNameBytes) + ", CASE WHEN " + byteLength(db, "g.key") +
                " > " + cut +
                " THEN 1 ELSE 0 END FROM school_exits e JOIN school_groups g"
                " ON g.id = e.group_id WHERE e.exit_id = ?")
        .bind(exit);
    scopeCondition(db, sql, "e.group_id", scope);
    (sql << " LIMIT ?").bind(kMaxExitSchools);
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        SchoolRow r;
        r.key = sqlRowText(rows, i, 1);
        r.school = sqlRowText(rows, i, 2);
        r.cut = sqlRowInt(rows, i, 3) != 0;
        r.sortName = groupCollationKey(sqlRowInt(rows, i, 0), r.school);
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(),
              [](const SchoolRow& a, const SchoolRow& b) { return a.sortName < b.sortName; });
    return true;
}

}  // namespace

// Whether a school of the scope named the resolver first at least once.
bool scopeUsesResolver(SqlConnection& db, long long resolver, const GroupScope& scope, bool& uses) {
    uses = scope.all;
    if (uses || resolver == 0) return true;
    Sql sql;
    (sql << "SELECT 1 FROM resolver_totals a WHERE a.resolver_id = ?").bind(resolver);
    scopeCondition(db, sql, "a.group_id", scope);
    sql << " LIMIT 1";
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    uses = !rows.rows.empty();
    return true;
}

bool querySearchHits(SqlConnection& db, const std::string& text, const GroupScope& scope,
                     SearchHits& out) {
    const std::string t = std::string(netcheck::trimSpace(text));
    const std::string number = !t.empty() && t[0] == '#' ? t.substr(1) : t;
    if (!number.empty() && number.size() <= 18 &&
        number.find_first_not_of("0123456789") == std::string::npos) {
        Sql sql;
        (sql << "SELECT f.id FROM report_facts f WHERE f.id = ?").bind(std::stoll(number));
        scopeNames(db, sql, scope);
        SqlRows rows;
        if (!sql.run(db, rows)) return false;
        if (!rows.rows.empty()) out.report = sqlRowInt(rows, 0, 0);
    }
    const std::optional<netcheck::IPAddress> ip = netcheck::parseIP(t);
    if (!ip) return true;
    const std::vector<std::string> forms = {t, netcheck::formatIP(*ip)};
    bool uses = false;
    if (!scopeUsesResolver(db, addressRow(db, "resolvers", forms, out.resolver), scope, uses))
        return false;
    if (!uses) out.resolver.clear();
    const long long exit = addressRow(db, "exits", forms, out.exitAddress);
    if (exit != 0 && !exitSchools(db, exit, scope, out.exitSchools)) return false;
    // An exit none of the scope's schools left through is another campus's.
    if (!scope.all && out.exitSchools.empty()) out.exitAddress.clear();
    return true;
}

namespace {

bool daysOf(SqlConnection& db, const char* table, const char* column, long long id,
            const std::string& firstDay, const GroupScope& scope, std::vector<DayCounts>& out) {
    if (id == 0) return true;
    Sql sql;
    (sql << std::string("SELECT day, sum(ok), sum(mismatch), sum(failed), sum(unknown) FROM ") +
                table + " WHERE day >= ? AND " + column + " = ?")
        .bind(firstDay)
        .bind(id);
    scopeCondition(db, sql, "group_id", scope);
    sql << " GROUP BY day ORDER BY day";
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i)
        out.push_back(DayCounts{sqlRowText(rows, i, 0), countsAt(rows, i, 1)});
    return true;
}

}  // namespace

bool queryResolverDays(SqlConnection& db, const std::string& resolver, const std::string& firstDay,
                       const GroupScope& scope, std::vector<DayCounts>& out) {
    return daysOf(db, "resolver_days", "resolver_id", resolverOf(db, resolver), firstDay, scope,
                  out);
}

bool querySchoolDays(SqlConnection& db, const std::string& school, const std::string& firstDay,
                     std::vector<DayCounts>& out) {
    return daysOf(db, "day_counts", "group_id", groupOf(db, school), firstDay, GroupScope{}, out);
}

bool queryCarriers(SqlConnection& db, const GroupScope& scope, std::vector<std::string>& out) {
    // A scope's carriers from its groups' days alone (another campus's carriers are its own),
    // of the last kScopeCarrierDays: each group's rows by the index on group and day, so the
    // read is bounded by the scope and those days however long the store has kept reports.
    Sql sql;
    sql << std::string("SELECT carrier FROM ") + (scope.all ? "day_totals" : "day_counts") +
               " a WHERE carrier <> ''";
    if (!scope.all) (sql << " AND a.day >= ?").bind(addDays(todayLocal(), 1 - kScopeCarrierDays));
    scopeCondition(db, sql, "a.group_id", scope);
    sql << " GROUP BY carrier ORDER BY sum(ok + mismatch + failed + unknown) DESC, carrier" +
               bytewise(db);
    SqlRows rows;
    if (!sql.run(db, rows)) return false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) out.push_back(sqlRowText(rows, i, 0));
    return true;
}

long long pageCount(long long total, long long perPage) {
    if (perPage <= 0) return 1;
    return std::max(1LL, (total + perPage - 1) / perPage);
}

long long clampPage(long long page, long long total, long long perPage) {
    return std::clamp(page, 1LL, pageCount(total, perPage));
}

}  // namespace collector
