// Times as staff read them: in the collector's time zone, set once at start. Stored times stay
// UTC ("YYYY-MM-DDTHH:MM:SS.mmmZ"); days, charts and every time shown use the zone. The zone is
// the process's TZ, set before any thread starts, so localtime_r and mktime read it safely.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// An IANA name ("Asia/Shanghai") that must exist in the system's zone database; "" keeps the
// machine's zone. Call before starting threads.
bool useTimeZone(const std::string& ianaName, std::string& error);
// Only checks the name, for --check-config.
bool checkTimeZone(const std::string& ianaName, std::string& error);

// The zone's name for the pages: the IANA name when known, else its abbreviation.
std::string timeZoneName();

// From the stored UTC text; a malformed text gives "".
std::string localDay(std::string_view receivedAt);     // "2026-12-16"
std::string localMinute(std::string_view receivedAt);  // "2026-12-16 14:03"
std::string isoLocal(std::string_view receivedAt);     // "2026-12-16T14:03:05.123+08:00"

// The UTC bounds [from, to) of local days first..last inclusive, as stored UTC texts, for range
// queries on the stored time. An empty first or last leaves that side open (an empty text).
// false on a malformed day.
bool utcRangeOfLocalDays(const std::string& first, const std::string& last, std::string& fromUtc,
                         std::string& toUtcExclusive);

bool validDay(std::string_view day);  // "YYYY-MM-DD", a real date
std::string todayLocal();
std::string addDays(const std::string& day, int days);  // calendar arithmetic; "" if malformed

}  // namespace collector
