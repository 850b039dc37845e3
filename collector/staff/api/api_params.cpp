/*
 * Checks the query parameters of API calls and turns them into numbers, a sort order or an
 * address. Each check writes its result only on success; on failure it returns false with a
 * message for the caller and leaves the result as it was. Absent counts and sort settings are
 * accepted, an absent address is not.
 */
#include "api_params.h"

#include "ip_text.h"
#include "query_text.h"

namespace collector {

namespace {

// Longer than any address text with a zone; what is longer is no address.
constexpr std::size_t kMaxAddress = 256;

// Digits alone pass, so a sign, a space or a decimal point is refused, while leading zeros are
// fine: "007" gives 7.
bool wholeNumber(const std::string& text, long long& out) {
    // 18 digits cannot overflow a long long.
    if (text.empty() || text.size() > 18) return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

}  // namespace

bool countParam(const ApiQuery& query, const char* name, long long min, long long max,
                long long& out, std::string& error) {
    const auto found = query.find(name);
    if (found == query.end()) return true;
    long long value = 0;
    if (!wholeNumber(found->second, value) || value < min || value > max) {
        error = std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    out = value;
    return true;
}

bool sortParam(const ApiQuery& query, SchoolSort& out, std::string& error) {
    const auto sort = query.find("sort");
    if (sort != query.end()) {
        bool known = false;
        for (const char* key : kSchoolSortKeys) known = known || sort->second == key;
        if (!known) {
            error = "sort must be one of";
            for (const char* key : kSchoolSortKeys) error += std::string(" ") + key;
            return false;
        }
    }
    // An empty dir= is present, so it is refused, unlike a missing dir.
    const auto dir = query.find("dir");
    if (dir != query.end() && dir->second != "asc" && dir->second != "desc") {
        error = "dir must be asc or desc";
        return false;
    }
    out = schoolSortOf(getParam(query, "sort"), getParam(query, "dir"));
    return true;
}

bool addressParam(const ApiQuery& query, std::string& out, std::string& error) {
    const std::string address = getParam(query, "address");
    if (address.empty()) {
        error = "address is needed";
        return false;
    }
    const std::size_t zone = address.find('%');
    // Without a '%', zone is npos and substr takes the whole text. "fe80::1%eth0" has zone 7 and
    // leaves "fe80::1" to parse.
    const std::string_view ip = std::string_view(address).substr(0, zone);
    const bool zoneOk = zone == std::string::npos ||
                        (zone + 1 < address.size() && ip.find(':') != std::string_view::npos);
    if (address.size() > kMaxAddress || !zoneOk || !netcheck::parseIP(ip)) {
        error = "address must be an IP address";
        return false;
    }
    // The text is passed on as given, zone included.
    out = address;
    return true;
}

}  // namespace collector
