#include "school_name.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>

#include "content_hash.h"
#include "simple_csv.h"
#include "text.h"

namespace collector {

using netcheck::readWholeFile;
using netcheck::trimSpace;

namespace {

bool isSpace(utf8proc_int32_t c) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
    const utf8proc_category_t cat = utf8proc_category(c);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

// Latin only: case in other scripts (Greek, Cyrillic) is left as sent, since it is not a way
// the same Chinese school's name is commonly mistyped.
bool isLatin(utf8proc_int32_t c) {
    return c < 0x0250 || (c >= 0x1E00 && c <= 0x1EFF);
}

void append(std::string& out, utf8proc_int32_t c) {
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(c, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string computeSchoolKey(std::string_view name) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
        static_cast<utf8proc_ssize_t>(name.size()), &mapped,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    if (n < 0) return std::string(trimSpace(name));
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    bool pendingSpace = false;
    for (utf8proc_ssize_t i = 0; i < n;) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t len = utf8proc_iterate(mapped + i, n - i, &c);
        if (len <= 0) break;  // cannot happen: utf8proc_map wrote valid UTF-8
        i += len;
        if (isSpace(c)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        append(out, isLatin(c) ? utf8proc_tolower(c) : c);
    }
    return out;
}

// The same few school names come in report after report, and their normal form takes
// utf8proc some microseconds each time: each thread keeps the last forms it made, one per slot
// of a small table indexed by the name's hash (a slot's strings keep their room). A slot not
// yet used holds the empty name and its form, which is empty too.
struct KeySlot {
    std::string name;
    std::string key;
};
constexpr std::size_t kKeySlots = 64;
constexpr std::size_t kCachedNameBytes = 256;  // longer names are not kept

}  // namespace

std::string schoolKey(std::string_view name) {
    if (name.size() > kCachedNameBytes) return computeSchoolKey(name);
    thread_local std::array<KeySlot, kKeySlots> slots;
    KeySlot& slot = slots[std::hash<std::string_view>{}(name) % kKeySlots];
    if (slot.name != name) {
        slot.key = computeSchoolKey(name);
        slot.name = name;
    }
    return slot.key;
}

bool parseSchoolAliases(std::string_view text, const std::string& path, SchoolAliases& out,
                        std::string& error) {
    SchoolAliases aliases;
    aliases.contentHash = sha256Hex(text);
    const bool ok = readSimpleCsv(
        text, path, {"alias", "school"},
        [&](std::size_t line, const std::vector<std::string>& fields, std::string& why) {
            const std::string alias = schoolKey(fields[0]);
            const std::string school(trimSpace(fields[1]));
            if (alias.empty() || school.empty()) {
                why = "an alias and a school are both needed";
                return false;
            }
            const auto [it, added] = aliases.byKey.emplace(alias, school);
            if (!added && schoolKey(it->second) != schoolKey(school)) {
                why = "the alias already names \"" + it->second + "\"";
                return false;
            }
            (void)line;
            return true;
        },
        error);
    if (ok) out = std::move(aliases);
    return ok;
}

bool loadSchoolAliases(const std::string& path, SchoolAliases& out, std::string& error) {
    std::string text;
    if (!readWholeFile(path.c_str(), text)) {
        error = "cannot read the alias file " + path;
        return false;
    }
    return parseSchoolAliases(text, path, out, error);
}

SchoolGroup schoolGroup(const SchoolAliases* aliases, std::string_view sentName) {
    std::string key = schoolKey(sentName);
    if (aliases != nullptr) {
        const auto it = aliases->byKey.find(key);
        if (it != aliases->byKey.end()) return {schoolKey(it->second), it->second};
    }
    return {std::move(key), std::string(sentName)};
}

}  // namespace collector
