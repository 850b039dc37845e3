// Fills a reports database quickly in the collector's own stored form, through the collector's
// own batch commit: REPORTS reports from SCHOOLS schools (some sent under two spellings), about
// ten first-choice name servers each, over DAYS days ending now, exits of two carriers. With
// "shared" one of the ten is 10.0.0.53 at every school (an upstream resolver all of them use).
//   fill_reports DB [REPORTS] [SCHOOLS] [DAYS] [shared]
// The file is made with the current schema; an existing one is refused.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "local_time.h"
#include "prefix_table.h"
#include "report_check.h"
#include "report_store.h"
#include "schema.h"

namespace {

// Formats a time as UTC with a fixed-width fraction: 7 milliseconds become ".007Z". millis must
// lie in 0..999 to keep three digits.
std::string utcText(std::time_t at, int millis) {
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", millis);
    return std::string(text) + fraction;
}

// Line breaks are spelled as a backslash and an n, because main pastes this text between quotes
// into the raw JSON without escaping it.
const char* const kRoutes =
    "Routing tables\\n\\nInternet:\\nDestination        Gateway            Flags        Netif "
    "Expire\\ndefault            10.21.0.1          UGScg          en0\\n10.21/16           "
    "link#6             UCS            en0      !\\n127                127.0.0.1          UCS "
    "           lo0\\n127.0.0.1          127.0.0.1          UH             lo0\\n169.254     "
    "       link#6             UCS            en0      !\\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace collector;
    if (argc < 2) {
        std::fprintf(stderr, "usage: fill_reports DB [REPORTS] [SCHOOLS] [DAYS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const long long reports = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const int schools = argc > 3 ? std::atoi(argv[3]) : 200;
    const int days = argc > 4 ? std::atoi(argv[4]) : 365;
    const bool shared = argc > 5 && std::string(argv[5]) == "shared";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        std::fprintf(stderr, "fill_reports: %s exists\n", path.c_str());
        return 1;
    }
    std::string error;
    // The same text as bench/views_bench.sh gives the collector, so it finds nothing to redo.
    std::string table = "203.0.113.0/24,电信\n198.51.100.0/24,联通\n";
    auto prefixes = std::make_shared<PrefixTable>();
    if (!parsePrefixTable(table, *prefixes, error)) {
        std::fprintf(stderr, "fill_reports: %s\n", error.c_str());
        return 1;
    }
    const std::unique_ptr<SqliteConnection> db =
        openForWriting(path, prefixes.get(), nullptr, error);
    if (db == nullptr) {
        std::fprintf(stderr, "fill_reports: %s\n", error.c_str());
        return 1;
    }
    ReportStore store(*db);
    // A fill, not a service: nothing to lose on a crash.
    sqlScript(*db, "PRAGMA synchronous = OFF");
    std::mt19937 random(42);
    const std::time_t end = std::time(nullptr);
    const double step = static_cast<double>(days) * 86400.0 / static_cast<double>(reports);
    const auto started = std::chrono::steady_clock::now();
    std::vector<StoredReport> batch;
    std::vector<const StoredReport*> pointers;
    for (long long i = 0; i < reports;) {
        batch.clear();
        pointers.clear();
        for (int k = 0; k < 20000 && i < reports; ++k, ++i) {
            const int school = static_cast<int>(random() % static_cast<unsigned>(schools));
            const int resolver = school * 10 + static_cast<int>(random() % 10);
            const bool unicom = school % 3 == 0;
            const bool broken = resolver % 7 == 0;
            const int roll = static_cast<int>(random() % 100);
            const std::string c4 = roll < 8 ? "解析失败: lookup c4 on 10.0.0.53:53: i/o timeout"
                                   : (broken ? roll < 70 : roll < 12) == unicom
                                       ? "218.0.0.189 (电信)"
                                       : "221.0.0.130 (联通)";
            CheckedReport r;
            // Every fifth school is sent under a second spelling (a trailing space).
            r[ReportField::School] =
                "学校 " + std::to_string(school) + (school % 5 == 0 && roll % 2 ? " " : "");
            r[ReportField::LocalIp] = "10.1.2.3";
            r[ReportField::PublicIp] =
                (unicom ? "198.51.100." : "203.0.113.") + std::to_string(school % 200);
            r[ReportField::ConfiguredDns] =
                shared && resolver % 10 == 0
                    ? std::string("10.0.0.53, 10.0.0.54")
                    : "10." + std::to_string(resolver / 256) + "." +
                          std::to_string(resolver % 256) + ".53, 10.0.0.54";
            r[ReportField::InterfacesInfo] = "en0|10.1.2.3|10.0.0.53";
            r[ReportField::Routes] = kRoutes;
            r[ReportField::OutboundIf] = "en0 (10.1.2.3)";
            r[ReportField::C4Result] = c4;
            std::string raw = "{";
            for (std::size_t f = 0; f < kReportKeys.size(); ++f)
                raw +=
                    (f ? ",\"" : "\"") + std::string(kReportKeys[f]) + "\":\"" + r.fields[f] + "\"";
            raw += "}";
            const auto at = static_cast<double>(end) - static_cast<double>(reports - i) * step;
            batch.push_back(prepareReport(
                utcText(static_cast<std::time_t>(at), static_cast<int>(i % 1000)),
                "203.0.113." + std::to_string(school % 200), raw, r, prefixes.get(), nullptr));
        }
        for (const StoredReport& r : batch) pointers.push_back(&r);
        const BatchResult result = storeBatch(store, pointers);
        if (!result.error.empty()) {
            std::fprintf(stderr, "fill_reports: %s\n", result.error.c_str());
            return 1;
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%lld reports, %d schools, %d days in %.1f s\n", reports, schools, days, took);
    return 0;
}
