// The reports table as the first version of the collector made it (schema version 1), for
// the upgrade tests and the databases seeded in it.
#pragma once

namespace collector_test {

inline constexpr const char* kFirstReportsTable =
    "CREATE TABLE reports (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, peer TEXT NOT "
    "NULL, school TEXT NOT NULL, local_ip TEXT NOT NULL, public_ip TEXT NOT NULL, "
    "configured_dns TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL, "
    "outbound_if TEXT NOT NULL, c4_result TEXT NOT NULL, raw_body TEXT NOT NULL);";

}  // namespace collector_test
