// Marks staff set on a resolver of a school (keyed as the pages and the flag rule key it: the
// school's group key and the resolver's address): 处理中 while someone deals with it, 已修复
// once it is mended, each with a note, the account that set it and when. Every change is a
// row of its own, so the history stays; the current mark is the newest row of its pair, and a
// cleared mark is a row with no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_connection.h"

namespace collector {

enum class MarkState { Cleared, Handling, Mended };

// "handling" / "mended" / "" as stored and in the API; 处理中 / 已修复 on the pages.
const char* markStateName(MarkState state);
const char* markStateLabel(MarkState state);
std::optional<MarkState> parseMarkState(std::string_view name);

// A mark's school key and address are at most these many bytes: a key is far shorter unless a
// report named its school with a page of text, and such a school is not marked.
inline constexpr std::size_t kMaxMarkKeyBytes = 1024;
inline constexpr std::size_t kMaxMarkAddressBytes = 256;

// A note is at most this many characters (code points).
inline constexpr std::size_t kMaxNoteChars = 500;

// The note as stored: trimmed, tabs and line breaks made spaces; nullopt with why set when it
// is not valid UTF-8, holds another control character or is longer than kMaxNoteChars.
std::optional<std::string> cleanNote(std::string_view note, std::string& why);

struct ResolverMark {
    std::string school;    // the school's group key
    std::string resolver;  // the address
    MarkState state = MarkState::Cleared;
    std::string note;
    std::string account;
    std::string at;  // stored UTC text
};

// Appends a change (a Cleared one clears the mark).
bool recordMark(SqlConnection& db, const ResolverMark& mark);

// The current marks (cleared ones left out) of a school's resolvers ("" every school) and of
// a resolver ("" every resolver), at most limit of them.
bool readMarks(SqlConnection& db, const std::string& school, const std::string& resolver,
               std::vector<ResolverMark>& out, int limit = 1000);

// The current mark of each flagged pair in one list, by school key and address.
const ResolverMark* findMark(const std::vector<ResolverMark>& marks, std::string_view school,
                             std::string_view resolver);

}  // namespace collector
