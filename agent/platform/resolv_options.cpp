/*
 * Reads resolver configuration text in one pass, cutting it into lines and each line into words by
 * shrinking views, so only the search domains are copied. Settings start from the struct's
 * defaults and are overwritten in line order, which is how a later one wins. A line whose first
 * word is no known keyword, a comment or blank line included, is skipped.
 */
#include "resolv_options.h"

#include <algorithm>

namespace netcheck {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Cuts the next word off the front of line; an empty result means only blanks were left, which
// ends the callers' loops.
std::string_view nextWord(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !isBlank(line[end])) ++end;
    std::string_view word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
}

// Leading decimal digits, saturating; a value without digits counts as 0 (and is then clamped).
int numberPrefix(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Capping at each digit keeps the product within int: 99999 goes 9, 99, 999, 1000, 1000.
        value = std::min(value * 10 + (c - '0'), 1000);
    }
    return value;
}

}  // namespace

ResolverOptions parseResolverOptions(std::string_view resolvConf) {
    ResolverOptions options;
    while (!resolvConf.empty()) {
        std::size_t eol = resolvConf.find('\n');
        std::string_view line = resolvConf.substr(0, eol);
        // A last line without a newline takes all that is left; npos + 1 would wrap to 0 and the
        // loop would never end.
        resolvConf.remove_prefix(eol == std::string_view::npos ? resolvConf.size() : eol + 1);

        std::string_view keyword = nextWord(line);
        if (keyword == "search" || keyword == "domain") {
            options.hasSearch = true;
            // A later line replaces the list instead of adding to it.
            options.search.clear();
            for (std::string_view word = nextWord(line); !word.empty(); word = nextWord(line)) {
                options.search.emplace_back(word);
                if (keyword == "domain") break;  // one domain only
            }
            continue;
        }
        if (keyword != "options") continue;
        for (std::string_view word = nextWord(line); !word.empty(); word = nextWord(line)) {
            if (word.substr(0, 8) == "timeout:") {
                options.timeoutSeconds = std::clamp(numberPrefix(word.substr(8)), 1, 30);
            } else if (word.substr(0, 9) == "attempts:") {
                options.attempts = std::clamp(numberPrefix(word.substr(9)), 1, 5);
            } else if (word == "single-request" || word == "single-request-reopen") {
                options.singleRequest = true;
            } else if (word == "trust-ad") {
                options.trustAD = true;
            } else if (word.substr(0, 6) == "ndots:") {
                options.ndots = std::clamp(numberPrefix(word.substr(6)), 0, 15);
            }
        }
    }
    return options;
}

}  // namespace netcheck
