// The order people read school names in: Chinese names by their pinyin (ICU's collator for
// Chinese), letters and digits as a dictionary would have them, not by code point. Each
// group's key is made once and kept, so that sorting a list compares bytes.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// The collation key of a school's display name: compare two with < (bytewise) to sort them.
std::string schoolCollationKey(std::string_view display);

// The same, kept per group: made again only when the group's display name has changed.
std::string groupCollationKey(long long group, std::string_view display);

}  // namespace collector
