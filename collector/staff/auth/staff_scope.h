// The schools a staff account may see: all of them, a list of schools (each by a name it sent
// or its group's key; aliases and merged spellings count), or the schools whose exit addresses
// fall in address blocks. Kept in the account's row as text ("" for all, "schools\nNAME..." or
// "blocks\nCIDR..."), parsed once into this type; resolved at each request into the keys of the
// school groups it holds then, so that a school that starts reporting from a block is in it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filter_query.h"
#include "ip_text.h"
#include "sql_connection.h"

namespace collector {

struct StaffScope {
    enum class Kind { All, Schools, ExitBlocks } kind = Kind::All;
    std::vector<std::string> schools;
    std::vector<netcheck::CIDRBlock> blocks;
    std::vector<std::string> blockTexts;  // as given, for the row and for list
};

// At most this many schools or blocks: the check at each request stays small.
inline constexpr std::size_t kMaxScopeItems = 1000;

std::string scopeText(const StaffScope& scope);
// nullopt for a text no scopeText wrote.
std::optional<StaffScope> parseScope(std::string_view text);
// For user list: "all", "schools: A, B", "blocks: 10.0.0.0/8".
std::string describeScope(const StaffScope& scope);

// The group keys scope holds now; false when a statement failed.
bool scopeGroupKeys(SqlConnection& db, const StaffScope& scope, std::set<std::string>& out);

// The school groups a limited scope holds now: their keys, for the pages that name one school,
// and their ids, the condition of the queries.
struct ScopeGroups {
    std::set<std::string> keys;
    GroupScope ids{false, {}};
};
bool resolveScope(SqlConnection& db, const StaffScope& scope, ScopeGroups& out);

}  // namespace collector
