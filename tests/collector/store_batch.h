// Reports made ready for a batch commit, for the store's tests on either engine: report n's
// school, day, verdict, carrier, exit and name server vary with n.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "body_codec.h"
#include "school_name.h"
#include "stored_report.h"

namespace collector_test {

inline const std::vector<std::string> kSchools = {"第一中学", "第一中学 ", "ＸＹ大学",
                                                  "xy大学",   "工业学院",  "师范学院"};

// Report n: its school, day, verdict, carrier, exit and name server vary with n.
inline collector::StoredReport makeReport(int n, const std::string& school = "") {
    collector::StoredReport r;
    char at[32];
    std::snprintf(at, sizeof at, "2026-12-%02dT%02d:%02d:%02d.%03dZ", 14 + n % 3, n % 24, n % 60,
                  (n / 7) % 60, n % 1000);
    r.receivedAt = at;
    r.day = r.receivedAt.substr(0, 10);
    r.peer = "127.0.0." + std::to_string(1 + n % 5);
    r.school = school.empty() ? kSchools[static_cast<std::size_t>(n) % kSchools.size()] : school;
    r.group = collector::schoolGroup(nullptr, r.school);
    r.body =
        collector::packBody(R"({"school":")" + r.school + R"(","n":)" + std::to_string(n) + "}");
    r.verdict = static_cast<collector::Verdict>(n % 4);
    r.exitCarrier = n % 3 == 0 ? "" : n % 3 == 1 ? "电信" : "联通";
    r.exitAddress = n % 5 == 0 ? "" : "203.0.113." + std::to_string(n % 7);
    r.firstDNS = "10.0." + std::to_string(n % 4) + ".53";
    return r;
}

inline std::vector<const collector::StoredReport*> pointers(
    const std::vector<collector::StoredReport>& reports) {
    std::vector<const collector::StoredReport*> out;
    for (const collector::StoredReport& r : reports) out.push_back(&r);
    return out;
}

}  // namespace collector_test
