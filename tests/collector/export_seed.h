// The exports' databases in the first schema, which the collector upgrades on start (every
// verdict computed then): the SQL that seeds them, for the tests and for the large database
// that a test run makes once (export_fixture.cpp).
#pragma once

#include <string>

#include "first_schema.h"

namespace collector_test {

inline std::string firstSchemaSql() {
    return std::string("PRAGMA journal_mode = WAL;") + kFirstReportsTable +
           "CREATE INDEX reports_school ON reports (school);"
           "CREATE INDEX reports_received_at ON reports (received_at);"
           "PRAGMA user_version = 1;";
}

inline const std::string kReportInsert =
    "INSERT INTO reports (received_at, peer, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, raw_body) ";

// count reports of 10 schools, each with a routing table of routeBytes, over the last days.
inline std::string manyReportsSql(long long count, long long routeBytes) {
    return firstSchemaSql() + "PRAGMA synchronous = OFF; BEGIN;" +
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") " + kReportInsert +
           "SELECT strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-' || (i % 5) || ' days'),"
           " '203.0.113.7', '学校 ' || (i % 10), '10.1.2.3', '203.0.113.' || (i % 200),"
           " '10.0.' || (i % 7) || '.53', 'en0: 10.1.2.3', i || ' ' ||"
           " substr(replace(hex(zeroblob(" +
           std::to_string(routeBytes) + ")), '00', 'default via 10.1.0.1,\"路由\"'), 1, " +
           std::to_string(routeBytes) +
           "), 'en0 (10.1.2.3)',"
           " CASE i % 3 WHEN 0 THEN '221.0.0.130 (联通)' ELSE '218.0.0.189 (电信)' END,"
           " '{\"n\":' || i || '}' FROM n; COMMIT;";
}

// The large database's shape: about 130 MiB of CSV, far more than the collector may grow by
// while it streams them.
inline constexpr long long kLargeReports = 30000;
inline constexpr long long kLargeRouteBytes = 4000;

}  // namespace collector_test
