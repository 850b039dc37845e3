// Times every query behind a staff page on a filled database (bench/fill_reports), each ROUNDS
// times on a read-only connection as the page readers use, and prints the median and the
// worst of each.
//   views_bench DB [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "admin_queries.h"
#include "local_time.h"
#include "sqlite_connection.h"

namespace {

using namespace collector;

// Measures page queries by wrapping each page's whole set of calls in one closure and handing it
// to measure. The lambdas schools, schoolPage and reportList build such closures from a filter and
// a page number; the resolver and export cases are written in place. All of them share one
// read-only connection, one FlagRule and the filters set up at the start of main. Many closures
// also return false when no rows come back, so a database without the expected fill shows up as
// FAILED instead of as a fast time.
constexpr long long kRows = 50;

// Needs at least one round, since the median and the worst are read straight from the sorted
// times. One failed round is enough to mark the whole line FAILED.
void measure(const char* label, int rounds, const std::function<bool()>& query) {
    std::vector<double> ms;
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
        const auto started = std::chrono::steady_clock::now();
        // The query stands before ok so that it still runs, and is timed, after an earlier round
        // has failed.
        ok = query() && ok;
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    // With 20 rounds the median is element 10, the eleventh fastest: the upper of the two middle
    // times.
    std::printf("%-52s median %7.1f ms   worst %7.1f ms%s\n", label, ms[ms.size() / 2], ms.back(),
                ok ? "" : "   (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: views_bench DB [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    sqlite3* raw = nullptr;
    // Opened this way, a missing file is an error; it is not created as an empty database.
    if (sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "views_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    SqliteConnection db{Database(raw)};
    const FlagRule rule;
    long long middle = 0;
    {
        sqlite3_stmt* s = nullptr;
        // Half the highest id, so 1000000 reports give 500000. On an empty table max(id) is NULL,
        // which reads as 0, and a failed prepare also leaves 0; finalizing a null statement does
        // nothing.
        if (sqlite3_prepare_v2(raw, "SELECT max(id) / 2 FROM reports", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            middle = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    // Must match a name fill_reports writes. It gives school 7 a single spelling, because only
    // multiples of five get the trailing space.
    const std::string school = "学校 7";
    const std::string today = todayLocal();
    ReportFilter none;
    ReportFilter search;
    collector::searchFor(search, "学校 1");
    ReportFilter month;
    // Both ends count, so 29 days back makes a range of 30 days.
    month.firstDay = addDays(today, -29);
    month.lastDay = today;
    ReportFilter mismatch;
    mismatch.verdict = "mismatch";
    ReportFilter unicom;
    unicom.exitCarrier = "联通";
    // Copies month, so it has to come after both days are set there.
    ReportFilter combined = month;
    combined.verdict = "failed";
    combined.exitCarrier = "电信";

    const auto schools = [&](const ReportFilter& f, SchoolSort sort, long long page) {
        // Filter, sort and page are captured by value because the closure outlives this call's
        // parameters; the references reach only locals of main.
        return [&, f, sort, page] {
            SchoolPage out;
            std::vector<DayCounts> days;
            // Page 4 starts at offset 150. The chart's days are queried as part of the same
            // timing, and cover the last 30 days whatever range the filter has.
            return querySchools(db, f, rule, sort, (page - 1) * kRows, kRows, out) &&
                   queryDays(db, f, addDays(today, -29), today, days);
        };
    };
    const auto schoolPage = [&](const ReportFilter& f, long long page) {
        return [&, f, page] {
            std::vector<ResolverRow> dns;
            std::vector<ReportRow> reports;
            std::vector<SchoolNameRow> names;
            const long long total = countReports(db, f, school);
            // A negative page stands for the last one, whose number is known only after counting.
            // The count is inside the closure, so its cost is part of each measured time.
            const long long shown =
                page < 0 ? pageCount(total, kRows) : clampPage(page, total, kRows);
            return querySchool(db, school, f, rule) &&
                   querySchoolDNS(db, school, f, rule, 50, 1025, dns) &&
                   querySchoolNames(db, school, names) &&
                   queryReports(db, f, school, (shown - 1) * kRows, kRows, 1025, false, reports) &&
                   !reports.empty();
        };
    };
    const auto reportList = [&](const ReportFilter& f, long long page) {
        return [&, f, page] {
            std::vector<ReportRow> reports;
            const long long total = countReports(db, f, "");
            const long long shown =
                page < 0 ? pageCount(total, kRows) : clampPage(page, total, kRows);
            // A negative total counts as a failure and keeps the list query from running.
            return total >= 0 &&
                   queryReports(db, f, "", (shown - 1) * kRows, kRows, 1025, false, reports) &&
                   !reports.empty();
        };
    };
    measure("overview (triage order, chart)", rounds, schools(none, {}, 1));
    measure("overview sorted by mismatch share", rounds,
            schools(none, {SchoolSortKey::Mismatch, true}, 1));
    measure("overview, search \"学校 1\"", rounds, schools(search, {}, 1));
    measure("overview, last 30 days", rounds, schools(month, {}, 1));
    measure("overview, verdict mismatch", rounds, schools(mismatch, {}, 1));
    measure("overview, exit carrier 联通", rounds, schools(unicom, {}, 1));
    measure("overview, page 4", rounds, schools(none, {}, 4));
    measure("school page", rounds, schoolPage(none, 1));
    measure("school page, page 50", rounds, schoolPage(none, 50));
    measure("school page, last page", rounds, schoolPage(none, -1));
    measure("school page, verdict mismatch, last page", rounds, schoolPage(mismatch, -1));
    measure("school page, last 30 days, failed, 电信", rounds, schoolPage(combined, 1));
    measure("resolver page (one name server, every school)", rounds, [&] {
        ResolverPage page;
        return queryResolver(db, "10.0.70.53", none, rule, page) && !page.schools.empty();
    });
    measure("resolver page, last 30 days", rounds, [&] {
        ResolverPage page;
        return queryResolver(db, "10.0.70.53", month, rule, page) && !page.schools.empty();
    });
    measure("all reports, page 1", rounds, reportList(none, 1));
    // Starts at offset 999 * 50 = 49950, so it shows what skipping many rows costs compared with
    // page 1.
    measure("all reports, page 1000", rounds, reportList(none, 1000));
    measure("all reports, verdict mismatch, last page", rounds, reportList(mismatch, -1));
    measure("all reports, exit carrier 联通, page 200", rounds, reportList(unicom, 200));
    measure("all reports, last 30 days, page 100", rounds, reportList(month, 100));
    measure("all reports, search \"学校 1\", page 100", rounds, reportList(search, 100));
    measure("all reports, 30 days, failed, 电信, last page", rounds, reportList(combined, -1));
    // The callback counts rows and returns true for each. Anything but exactly 1000 rows is marked
    // as failed, so at least 1000 reports must follow the middle id.
    measure("export: 1000 reports from the middle", rounds, [&] {
        long long n = 0;
        return forEachReport(db, none, middle, 1000, [&](const ReportRow&) { return ++n > 0; }) &&
               n == 1000;
    });
    // Needs 1000 mismatches after the middle id, and has to pass over reports with other verdicts
    // to collect them.
    measure("export: 1000 mismatches from the middle", rounds, [&] {
        long long n = 0;
        return forEachReport(db, mismatch, middle, 1000,
                             [&](const ReportRow&) { return ++n > 0; }) &&
               n == 1000;
    });
    // A query marked FAILED does not change the exit status; it shows only in the printed line.
    return 0;
}
