// School names as staff see them grouped. The stored report keeps the name as sent; the pages and
// summaries group by a normal form, so that a trailing space or full-width letters do not split
// one school into two rows, and an operator's alias file merges names that differ otherwise.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace collector {

// Unicode NFKC, trimmed, inner white space collapsed to one space, Latin letters case-folded.
// Text that is not UTF-8 is keyed as it is, trimmed.
std::string schoolKey(std::string_view name);

// Operator aliases: the normal form of each alias mapped to the school it stands for.
struct SchoolAliases {
    std::unordered_map<std::string, std::string> byKey;
    std::string contentHash;  // of the file, so stored groups are recomputed when it changes
};

// CSV "alias,school" (a header row optional, # comments and blank lines skipped). An alias
// that names two different schools is an error naming the line.
bool parseSchoolAliases(std::string_view text, const std::string& path, SchoolAliases& out,
                        std::string& error);
bool loadSchoolAliases(const std::string& path, SchoolAliases& out, std::string& error);

// The group a sent name belongs to. With an alias, the alias's school names the group and its
// normal form is the key; otherwise the name's own normal form and the name as sent.
struct SchoolGroup {
    std::string key;
    std::string display;
};
SchoolGroup schoolGroup(const SchoolAliases* aliases, std::string_view sentName);

}  // namespace collector
