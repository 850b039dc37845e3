/*
 * Carries a staff account's scope between its stored text, its parsed form and the school groups
 * it holds. scopeText writes the kind and then one item to a line; parseScope reads that back and
 * refuses the whole text when one line is bad, rather than keep part of a scope. groupsOf looks a
 * school list up in the database, and scopeGroupKeys and resolveScope shape its result. Nothing is
 * cached, so each call sees the groups as they are then.
 */
#include "staff_scope.h"

#include "school_name.h"

namespace collector {

namespace {

// The lines are views into text, which must outlive them. A closing line break adds no empty line:
// "a\nb\n" gives two lines, while "a\n\nb" gives three, the middle one empty.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

}  // namespace

// Items are not escaped, so none may hold a line break: it would read back as two. A school list
// without schools gives just "schools", which parseScope refuses for having no item.
std::string scopeText(const StaffScope& scope) {
    if (scope.kind == StaffScope::Kind::All) return "";
    std::string text = scope.kind == StaffScope::Kind::Schools ? "schools" : "blocks";
    for (const std::string& item :
         scope.kind == StaffScope::Kind::Schools ? scope.schools : scope.blockTexts)
        text += "\n" + item;
    return text;
}

std::optional<StaffScope> parseScope(std::string_view text) {
    StaffScope scope;
    if (text.empty()) return scope;
    const std::vector<std::string_view> lines = linesOf(text);
    // The first line is the kind, so kMaxScopeItems items make 1001 lines at most, and a kind with
    // nothing after it is refused.
    if (lines.size() < 2 || lines.size() > kMaxScopeItems + 1) return std::nullopt;
    if (lines[0] == "schools") {
        scope.kind = StaffScope::Kind::Schools;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].empty()) return std::nullopt;
            scope.schools.emplace_back(lines[i]);
        }
        return scope;
    }
    if (lines[0] != "blocks") return std::nullopt;
    scope.kind = StaffScope::Kind::ExitBlocks;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::optional<netcheck::CIDRBlock> block = netcheck::parseCIDR(lines[i]);
        if (!block) return std::nullopt;
        // The two lists grow together, so an index names the same block in both; scopeText writes
        // the text back as it was given.
        scope.blocks.push_back(*block);
        scope.blockTexts.emplace_back(lines[i]);
    }
    return scope;
}

std::string describeScope(const StaffScope& scope) {
    if (scope.kind == StaffScope::Kind::All) return "all";
    std::string text = scope.kind == StaffScope::Kind::Schools ? "schools: " : "blocks: ";
    const std::vector<std::string>& items =
        scope.kind == StaffScope::Kind::Schools ? scope.schools : scope.blockTexts;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    return text;
}

namespace {

// Each group of a list scope with its id; none for the other kinds (see below).
bool groupsOf(SqlConnection& db, const StaffScope& scope,
              std::vector<std::pair<long long, std::string>>& out) {
    if (scope.kind != StaffScope::Kind::Schools) return true;
    // A school by its group's key, or by any name as sent that a group merged.
    for (const std::string& school : scope.schools) {
        // The UNION drops a group found both ways for one school, but two spellings of the same
        // group still put it in out twice.
        SqlRows rows;
        if (!sqlRun(db,
                    "SELECT id, key FROM school_groups WHERE key = ?1 UNION SELECT g.id, g.key"
                    " FROM school_names n JOIN school_groups g ON g.id = n.group_id"
                    " WHERE n.name = ?2",
                    {sqlText(schoolKey(school)), sqlText(school)}, &rows))
            return false;
        for (std::size_t i = 0; i < rows.rows.size(); ++i)
            out.emplace_back(sqlRowInt(rows, i, 0), sqlRowText(rows, i, 1));
    }
    // All holds every group without a list; a block scope stored before blocks were refused
    // holds none: the exits it would match are what anyone's reports claim.
    return true;
}

}  // namespace

// True with an empty out is the answer for All as well as for a scope that holds nothing, so the
// caller must look at the kind to tell them apart.
bool scopeGroupKeys(SqlConnection& db, const StaffScope& scope, std::set<std::string>& out) {
    out.clear();
    std::vector<std::pair<long long, std::string>> groups;
    if (!groupsOf(db, scope, groups)) return false;
    for (auto& [id, key] : groups) out.insert(std::move(key));
    return true;
}

bool resolveScope(SqlConnection& db, const StaffScope& scope, ScopeGroups& out) {
    std::vector<std::pair<long long, std::string>> groups;
    // On failure out keeps what it held before, unlike in scopeGroupKeys, which clears it first.
    if (!groupsOf(db, scope, groups)) return false;
    std::vector<long long> ids;
    out.keys.clear();
    for (auto& [id, key] : groups) {
        // Keys and ids come from the same rows, so the pages and the queries agree on the groups.
        // The set absorbs a group listed twice; the ids keep both.
        ids.push_back(id);
        out.keys.insert(std::move(key));
    }
    out.ids = onlyGroups(std::move(ids));
    return true;
}

}  // namespace collector
