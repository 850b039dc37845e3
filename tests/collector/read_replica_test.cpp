// --db-read: the staff's reads go to another database (a replica in a deployment; here a
// database of other reports, so that where each read went shows), the reports to --db. A read
// database out of reach makes the API answer 503 while reports are stored and health is ok.
#include <nlohmann/json.hpp>

#include <set>

#include "staff_client.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

std::set<std::string> schoolsOf(const std::string& json) {
    std::set<std::string> out;
    const nlohmann::json page = nlohmann::json::parse(json, nullptr, false);
    if (page.is_object() && page.contains("reports"))
        for (const auto& report : page["reports"]) out.insert(report.value("school", ""));
    return out;
}

TEST_F(CollectorTest, StaffReadsGoToTheReadDatabaseAndReportsToTheWritten) {
    if (!sharedPg().available()) GTEST_SKIP() << sharedPg().skipReason();
    const std::string primary = freshPgDatabase(), replica = freshPgDatabase();
    ASSERT_FALSE(primary.empty() || replica.empty());
    const std::string tokenPath = dir.path + "/api-tokens";
    const std::string token = std::string(32, 'c') + std::string(32, '4');
    ASSERT_EQ(std::system(("printf '%s\\n' " + token + " | " + COLLECTOR_BINARY +
                           " hash-token script > " + tokenPath + " && chmod 600 " + tokenPath)
                              .c_str()),
              0);
    {
        // The "replica" holds a report of its own.
        CollectorProcess filler;
        dbPath = replica;
        ASSERT_NO_FATAL_FAILURE(startInto(filler));
        Client client(base());
        ASSERT_EQ(client.post("/api/client_submit", reportBody("read-replica")).status, 200);
    }
    dbPath = primary;
    ASSERT_NO_FATAL_FAILURE(
        start("127.0.0.1:0", {"--db-read", replica, "--api-token-file", tokenPath}));
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("read-primary")).status, 200);
    const std::vector<std::string> bearer = {"Authorization: Bearer " + token};
    const Fetched page = fetch(base() + "/api/v1/reports", bearer);
    ASSERT_EQ(page.status, 200) << page.body << stderrText();
    EXPECT_EQ(schoolsOf(page.body), std::set<std::string>{"read-replica"}) << page.body;
    TestDb written;
    std::string error;
    written.db = collector::openSqlConnection(primary, collector::SqlAccess::ReadWrite, error);
    ASSERT_NE(written.db, nullptr) << error;
    EXPECT_EQ(storedSchools(*written.db), std::vector<std::string>{"read-primary"});

    allowPgConnections(replica, false);
    const Fetched down = fetch(base() + "/api/v1/reports", bearer);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(client.post("/api/client_submit", reportBody("read-while-down")).status, 200);
    EXPECT_EQ(client.request("/healthz").status, 200);
    allowPgConnections(replica, true);
    EXPECT_EQ(fetch(base() + "/api/v1/reports", bearer).status, 200);
}

}  // namespace
}  // namespace collector_test
