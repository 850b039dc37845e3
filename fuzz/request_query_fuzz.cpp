// The request target as the staff pages and the API read it: the path (targetPath), the query
// (queryOf, parseQuery), the report filter it names (filterFromQuery) and the counts (parseCount).
// Properties, for the input as a target:
// - the target is the raw path, then "?" and the query when it has one; the decoded path is no
//   longer than the raw one;
// - the filter is accepted exactly when its verdict is empty or one of the four codes and each
//   day is empty or a real date written YYYY-MM-DD (checked here with std::chrono); an accepted
//   filter holds the query's five values, a refused one leaves the filter as it was;
// - a count is its fallback or within 1 to max.
// For values taken from the input: any bytes, percent-encoded into a target, come back as the
// path and as the filter's five values; a count written in decimal within 1 to max reads back.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "access_log.h"
#include "filter_query.h"
#include "fuzz_check.h"
#include "query_text.h"
#include "school_name.h"

namespace {

using netcheck::fuzz::require;

bool realDay(const std::string& day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    unsigned value[3] = {};
    const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
    for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t i = starts[k]; i < starts[k] + lengths[k]; ++i) {
            if (day[i] < '0' || day[i] > '9') return false;
            value[k] = value[k] * 10 + static_cast<unsigned>(day[i] - '0');
        }
    }
    return std::chrono::year_month_day{std::chrono::year{static_cast<int>(value[0])},
                                       std::chrono::month{value[1]}, std::chrono::day{value[2]}}
        .ok();
}

// The filter's values as a query string carries them, unparsed.
struct FilterTexts {
    std::string search, firstDay, lastDay, verdict, exitCarrier, cause;
};

FilterTexts textsOf(const std::map<std::string, std::string>& query) {
    return {collector::getParam(query, "q"),       collector::getParam(query, "from"),
            collector::getParam(query, "to"),      collector::getParam(query, "verdict"),
            collector::getParam(query, "carrier"), collector::getParam(query, "cause")};
}

bool usable(const FilterTexts& f) {
    const bool verdict = f.verdict.empty() || f.verdict == "ok" || f.verdict == "mismatch" ||
                         f.verdict == "failed" || f.verdict == "unknown";
    bool cause = false;
    collector::causeOfCode(f.cause, cause);
    return verdict && cause && (f.firstDay.empty() || realDay(f.firstDay)) &&
           (f.lastDay.empty() || realDay(f.lastDay));
}

// An accepted filter holds the texts, each typed: the verdict and cause as their codes, the
// search with its normal form made once.
bool holds(const collector::ReportFilter& f, const FilterTexts& t) {
    const std::string key = t.search.empty() ? "" : collector::schoolKey(t.search);
    return f.search == t.search && f.searchKey == key && f.firstDay == t.firstDay && f.lastDay == t.lastDay &&
           collector::verdictCode(f) == t.verdict && f.exitCarrier == t.exitCarrier &&
           collector::causeCodeOf(f) == t.cause;
}

bool sameTexts(const FilterTexts& a, const FilterTexts& b) {
    return a.search == b.search && a.firstDay == b.firstDay && a.lastDay == b.lastDay &&
           a.verdict == b.verdict && a.exitCarrier == b.exitCarrier;
}

void checkTarget(std::string_view target) {
    const std::string_view query = collector::queryOf(target);
    const std::size_t mark = target.find('?');
    require(mark == std::string_view::npos ? query.empty() : query == target.substr(mark + 1),
            "the query is what follows the first question mark");
    require(collector::targetPath(target).size() <= target.substr(0, mark).size(),
            "the decoded path is no longer than the raw one");

    const auto parsed = collector::parseQuery(query);
    const FilterTexts values = textsOf(parsed);
    collector::ReportFilter filter;
    filter.search = "unchanged";
    std::string error;
    const bool accepted = collector::filterFromQuery(parsed, filter, error);
    require(accepted == usable(values), "a filter is accepted exactly when its values are usable");
    if (accepted) {
        require(holds(filter, values), "an accepted filter holds the query's values");
    } else {
        require(filter.search == "unchanged" && !filter.verdict,
                "a refused filter is left as it was");
        require(error == "unknown verdict" || error == "unknown cause" ||
                    error == "a day must be YYYY-MM-DD",
                "a refusal says why");
    }
    for (const char* name : {"offset", "limit", "report", "after"}) {
        const long long count = collector::parseCount(collector::getParam(parsed, name), -7, 500);
        require(count == -7 || (count >= 1 && count <= 500), "a count is its fallback or in range");
    }
}

void checkEncoded(FuzzedDataProvider& in) {
    const std::string path = "/" + in.ConsumeRandomLengthString(64);
    FilterTexts want;
    for (std::string* value : {&want.search, &want.firstDay, &want.lastDay, &want.verdict,
                               &want.exitCarrier})
        *value = in.ConsumeRandomLengthString(64);
    const long long count = in.ConsumeIntegralInRange<long long>(1, 1LL << 40);
    const std::string rest = in.ConsumeRemainingBytesAsString();

    std::string target = collector::percentEncode(path) + "?q=" +
                         collector::percentEncode(want.search) +
                         "&from=" + collector::percentEncode(want.firstDay) +
                         "&to=" + collector::percentEncode(want.lastDay) +
                         "&verdict=" + collector::percentEncode(want.verdict) +
                         "&carrier=" + collector::percentEncode(want.exitCarrier) +
                         "&limit=" + std::to_string(count) + "&" + rest;
    require(collector::targetPath(target) == path, "an encoded path decodes to its bytes");
    const auto parsed = collector::parseQuery(collector::queryOf(target));
    require(sameTexts(textsOf(parsed), want),
            "encoded filter values decode to their bytes");
    require(collector::parseCount(collector::getParam(parsed, "limit"), 0, 1LL << 40) == count,
            "a count in range reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkTarget(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    checkEncoded(in);
    return 0;
}
