/*
 * Converts between stored UTC texts and the process's time zone. A stored text is parsed into
 * epoch seconds with calendar arithmetic kept here, localtime_r breaks those down in the zone, and
 * strftime writes them; the other way, mktime finds a local midnight, which is written as UTC
 * text. Malformed input gives an empty text or false. useTimeZone has to come before the
 * conversions, since it changes the TZ variable, the configured name and the C library's zone
 * state that they share.
 */
#include "local_time.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace collector {

namespace {

// Held without a lock: useTimeZone writes it, and timeZoneName may read it from several threads
// only once that is done.
std::string& configuredName() {
    static std::string name;
    return name;
}

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms), so that converting
// needs neither timegm (not in older POSIX) nor the process's zone.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is counted from 1 March, so January and February belong to the year before and a
    // leap day falls at its end. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: January of year 0 has y =
    // -1 and belongs to era -1, with yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0 to 9 are March to December, and 10 and 11 are January and
    // February, for which the year below goes up by one.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

bool parseDay(std::string_view day, unsigned& y, unsigned& m, unsigned& d) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    if (!digits(day, 0, 4, y) || !digits(day, 5, 2, m) || !digits(day, 8, 2, d)) return false;
    if (m < 1 || m > 12 || d < 1) return false;
    int cy = 0;
    unsigned cm = 0, cd = 0;
    // Converting there and back exposes days that the month lacks: 2026-02-30 comes back as 03-02
    // and is refused.
    civilFromDays(daysFromCivil(y, m, d), cy, cm, cd);
    return cm == m && cd == d;
}

// The stored text as seconds since the epoch and milliseconds.
bool parseStored(std::string_view t, std::time_t& seconds, unsigned& millis) {
    unsigned y, mo, d, h, mi, s;
    if (t.size() < 20 || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
    if (!parseDay(t.substr(0, 10), y, mo, d)) return false;
    if (!digits(t, 11, 2, h) || !digits(t, 14, 2, mi) || !digits(t, 17, 2, s)) return false;
    millis = 0;
    if (t.size() == 24 && t[19] == '.' && t[23] == 'Z') {
        if (!digits(t, 20, 3, millis)) return false;
    } else if (!(t.size() == 20 && t[19] == 'Z')) {
        return false;
    }
    // Second 60 is let through for leap seconds; 23:59:60 then counts as 00:00:00 of the next day.
    if (h > 23 || mi > 59 || s > 60) return false;
    seconds = static_cast<std::time_t>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
    return true;
}

bool local(std::time_t seconds, std::tm& tm) {
    return localtime_r(&seconds, &tm) != nullptr;
}

// One function per pattern: the patterns stay literals the compiler checks.
#define NETCHECK_STRFTIME(name, pattern)                                    \
    std::string name(const std::tm& tm) {                                   \
        char out[64];                                                       \
        const std::size_t n = std::strftime(out, sizeof out, pattern, &tm); \
        return std::string(out, n);                                         \
    }
NETCHECK_STRFTIME(dayText, "%Y-%m-%d")
NETCHECK_STRFTIME(minuteText, "%Y-%m-%d %H:%M")
NETCHECK_STRFTIME(secondText, "%Y-%m-%dT%H:%M:%S")
NETCHECK_STRFTIME(zoneAbbreviation, "%Z")
#undef NETCHECK_STRFTIME

std::string utcText(std::time_t seconds) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // The milliseconds give the bound the same form as the stored texts it is compared with.
    return secondText(tm) + ".000Z";
}

// Local midnight of a day, as seconds since the epoch; mktime reads the zone.
bool localMidnight(const std::string& day, std::time_t& out) {
    unsigned y, m, d;
    if (!parseDay(day, y, m, d)) return false;
    std::tm tm{};
    tm.tm_year = static_cast<int>(y) - 1900;
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    // -1 leaves it to mktime to find out whether daylight saving time holds on that day.
    tm.tm_isdst = -1;
    out = std::mktime(&tm);
    return out != static_cast<std::time_t>(-1);
}

const char* zoneDirectory() {
    const char* dir = std::getenv("TZDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

// The name of the machine's zone: /etc/localtime's link target below a zoneinfo folder.
std::string machineZoneName() {
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. It
    // fails when /etc/localtime is a plain file, and /etc/timezone is tried next.
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        const std::string link(target, static_cast<std::size_t>(n));
        const std::size_t at = link.find("zoneinfo/");
        // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Asia/Shanghai" gives
        // "Asia/Shanghai".
        if (at != std::string::npos) return link.substr(at + 9);
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && !name.empty()) return name;
    return "";
}

}  // namespace

bool checkTimeZone(const std::string& name, std::string& error) {
    if (name.empty()) return true;
    // Only names that stay below the zone folder: letters, digits and _+-/ without "..".
    bool ok = name.front() != '/' && name.find("..") == std::string::npos && name.size() < 128;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' ||
              c == '/'))
            ok = false;
    }
    if (ok) {
        std::ifstream file(std::string(zoneDirectory()) + "/" + name, std::ios::binary);
        char magic[4] = {};
        // Compiled zone files open with these four bytes, so a folder such as "Asia" or a file of
        // another kind is refused although its name passes the character test.
        ok = file && file.read(magic, 4) && std::string(magic, 4) == "TZif";
    }
    if (!ok) error = "unknown time zone \"" + name + "\" (an IANA name such as Asia/Shanghai)";
    return ok;
}

namespace {
// Counts the zones set, so that a day kept from before a change is not taken for one after it.
std::atomic<unsigned> zoneChanges{0};
}  // namespace

bool useTimeZone(const std::string& name, std::string& error) {
    if (!checkTimeZone(name, error)) return false;
    // An empty name leaves TZ as the process was given it, but the steps below still run.
    if (!name.empty()) {
        setenv("TZ", name.c_str(), 1);
        configuredName() = name;
    }
    // POSIX does not require localtime_r to read TZ by itself, so the zone is loaded here.
    tzset();
    ++zoneChanges;
    return true;
}

std::string timeZoneName() {
    if (!configuredName().empty()) return configuredName();
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0')
        return *tz == ':' ? tz + 1 : tz;
    // Looked up once per process, so a later change of the machine's zone does not show here.
    static const std::string machine = machineZoneName();
    if (!machine.empty()) return machine;
    std::tm tm{};
    const std::time_t now = std::time(nullptr);
    local(now, tm);
    return zoneAbbreviation(tm);
}

std::string localDay(std::string_view receivedAt) {
    std::time_t t;
    unsigned ms;
    if (!parseStored(receivedAt, t, ms)) return "";
    // Reports come many a second: each thread keeps the day of the last second it converted in
    // the zone in use, rather than take the C library's time-zone lock for every one.
    thread_local std::time_t lastSecond = -1;
    thread_local unsigned lastZone = 0;
    thread_local std::string lastDay;
    const unsigned zone = zoneChanges.load(std::memory_order_relaxed);
    if (t == lastSecond && zone == lastZone) return lastDay;
    std::tm tm{};
    if (!local(t, tm)) return "";
    // The kept values change only after a successful conversion, and all three together, so the
    // day matches its second and zone.
    lastDay = dayText(tm);
    lastSecond = t;
    lastZone = zone;
    return lastDay;
}

std::string localMinute(std::string_view receivedAt) {
    std::time_t t;
    unsigned ms;
    std::tm tm{};
    if (!parseStored(receivedAt, t, ms) || !local(t, tm)) return "";
    return minuteText(tm);
}

std::string isoLocal(std::string_view receivedAt) {
    std::time_t t;
    unsigned ms;
    std::tm tm{};
    if (!parseStored(receivedAt, t, ms) || !local(t, tm)) return "";
    // The offset from the broken-down local time itself, as tm_gmtoff is not POSIX.
    const long long asUtc = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                86400 +
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // The local clock read as if it were UTC, less the true time, is the offset: 14:03:05 for
    // 06:03:05Z is 28800 seconds, or 480 minutes, written +08:00.
    const long long offset = (asUtc - static_cast<long long>(t)) / 60;
    // The sign is printed apart, as both / and % would give negative parts: -210 minutes becomes
    // "-03:30".
    const long long abs = offset < 0 ? -offset : offset;
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%03u%c%02lld:%02lld", ms, offset < 0 ? '-' : '+', abs / 60,
                  abs % 60);
    return secondText(tm) + tail;
}

bool utcRangeOfLocalDays(const std::string& first, const std::string& last, std::string& fromUtc,
                         std::string& toUtcExclusive) {
    // Both outputs are cleared first so that an open side stays empty. When last is malformed,
    // fromUtc may already be set although the result is false.
    fromUtc.clear();
    toUtcExclusive.clear();
    std::time_t t;
    if (!first.empty()) {
        if (!localMidnight(first, t)) return false;
        fromUtc = utcText(t);
    }
    if (!last.empty()) {
        // The upper bound is the midnight after last, not 24 hours on, so days of 23 or 25 hours
        // are covered whole. At UTC+8, 2026-12-16 alone gives 2026-12-15T16:00:00.000Z to
        // 2026-12-16T16:00:00.000Z.
        const std::string next = addDays(last, 1);
        if (next.empty() || !localMidnight(next, t)) return false;
        toUtcExclusive = utcText(t);
    }
    return true;
}

bool validDay(std::string_view day) {
    unsigned y, m, d;
    return parseDay(day, y, m, d);
}

std::string todayLocal() {
    std::tm tm{};
    if (!local(std::time(nullptr), tm)) return "";
    return dayText(tm);
}

std::string addDays(const std::string& day, int days) {
    unsigned y, m, d;
    if (!parseDay(day, y, m, d)) return "";
    int ny = 0;
    unsigned nm = 0, nd = 0;
    // Works on day numbers without the zone, so clock changes have no effect, and days may be
    // negative: 2026-01-01 with -1 gives 2025-12-31.
    civilFromDays(daysFromCivil(y, m, d) + days, ny, nm, nd);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", ny, nm, nd);
    return out;
}

}  // namespace collector
