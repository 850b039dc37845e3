// Tests that run on both stores: an SQLite file in the test's folder, or a fresh database on
// a private PostgreSQL cluster (tests/support/pg_server.h) that the test process starts once
// and stops at its exit. A test takes the engine as its parameter and skips on PostgreSQL
// when the binaries are not installed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "collector_fixture.h"
#include "pg_schema.h"
#include "pg_server.h"
#include "postgres_connection.h"
#include "sql_connection.h"
#include "summary_recount.h"

namespace collector_test {

enum class Engine { Sqlite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

// The folder of the cluster the whole test run shares (ctest's pg_cluster fixture), or "".
inline std::string runClusterFolder() {
    const char* file = std::getenv("NETCHECK_TEST_PG_CLUSTER");
    std::string folder;
    if (file != nullptr) std::ifstream(file) >> folder;
    return folder;
}

// One cluster for the whole test process: the test run's, or one started on first use.
inline netcheck::test::PgServer& sharedPg() {
    static netcheck::test::PgServer server;
    static const std::string folder = runClusterFolder();
    static const bool started =
        server.available() && (folder.empty() ? server.start() : server.adopt(folder));
    EXPECT_TRUE(!server.available() || started) << server.error();
    return server;
}

// A database of its own for each test, on the shared cluster; its URI ("" on failure). The
// name holds the process ID: other test processes make theirs on the same cluster.
inline std::string freshPgDatabase() {
    static std::atomic<int> next{0};
    netcheck::test::PgServer& pg = sharedPg();
    const std::string name = "test" + std::to_string(::getpid()) + "_" + std::to_string(++next);
    bool ok = false;
    const std::string out = pg.psql("CREATE DATABASE " + name, &ok, "postgres");
    EXPECT_TRUE(ok) << out;
    return ok ? pg.uri(name) : "";
}

// The database of uri (on the shared cluster) takes connections again, or refuses them and
// ends those open, as when its server is down or restarting.
inline void allowPgConnections(const std::string& uri, bool yes) {
    const std::string database = uri.substr(0, uri.find('?'));
    const std::string name = database.substr(database.rfind('/') + 1);
    bool ok = false;
    const std::string out = sharedPg().psql(
        "ALTER DATABASE " + name + " ALLOW_CONNECTIONS " + (yes ? "true" : "false") +
            (yes ? ""
                 : "; SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                   " WHERE datname = '" +
                       name + "'"),
        &ok, "postgres");
    ASSERT_TRUE(ok) << out;
}

// A connection to a fresh database of either engine, for the SQL layer's calls.
struct TestDb {
    std::string where;  // the SQLite file or the PostgreSQL URI
    collector::SqlConnectionPtr db;

    // false when it could not be opened (the failure is recorded).
    bool open(Engine engine, const std::string& folder) {
        where = engine == Engine::Sqlite ? folder + "/test.db" : freshPgDatabase();
        if (where.empty()) return false;
        std::string error;
        db = collector::openSqlConnection(where, collector::SqlAccess::ReadWrite, error);
        EXPECT_NE(db, nullptr) << error;
        return db != nullptr;
    }
};

// The school of every stored report, in id order (read from its packed body).
inline std::vector<std::string> storedSchools(collector::SqlConnection& db) {
    collector::SqlRows rows;
    EXPECT_TRUE(collector::sqlRun(db, "SELECT body FROM reports ORDER BY id", {}, &rows))
        << db.error;
    std::vector<std::string> schools;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const std::string body = collector::sqlRowText(rows, i, 0);
        collector::CheckedReport fields;
        std::string raw;
        EXPECT_TRUE(collector::readStoredReport(body.data(), body.size(), {}, fields, raw));
        schools.push_back(fields[collector::ReportField::School]);
    }
    return schools;
}

// Every row of a query, its columns joined by "|", rows by "\n".
inline std::string rowsOf(collector::SqlConnection& db, const std::string& sql) {
    collector::SqlRows rows;
    if (!collector::sqlRun(db, sql, {}, &rows)) return "error: " + db.error;
    std::string out;
    for (const auto& row : rows.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].value_or("");
        out += "\n";
    }
    return out;
}

// Each summary beside the same figures counted from the reports, in SQL both engines run (the
// days are the UTC dates of the receive times: the collectors under test run in UTC).
inline void expectSummariesMatchRecount(collector::SqlConnection& db) {
    const std::string facts =
        " FROM report_facts f JOIN reports r ON r.id = f.id"
        " JOIN school_names n ON n.id = f.name_id ";
    std::string sums;
    for (int v = 0; v < 4; ++v)
        sums += "sum(CASE WHEN f.verdict = " + std::to_string(v) + " THEN 1 ELSE 0 END), ";
    sums += "max(r.received_at)";
    const std::pair<std::string, std::string> tables[] = {
        {"SELECT day, group_id, carrier, ok, mismatch, failed, unknown, last_at, first_id,"
         " last_id FROM day_counts ORDER BY 1, 2, 3",
         "SELECT substr(r.received_at, 1, 10), n.group_id, f.exit_carrier, " + sums +
             ", min(f.id), max(f.id)" + facts + "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"},
        {"SELECT day, group_id, resolver_id, carrier, ok, mismatch, failed, unknown, last_at"
         " FROM resolver_days ORDER BY 1, 2, 3, 4",
         "SELECT substr(r.received_at, 1, 10), n.group_id, f.resolver_id, f.exit_carrier, " + sums +
             facts + "GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"},
        {"SELECT group_id, resolver_id, ok, mismatch, failed, unknown, last_at FROM"
         " resolver_totals ORDER BY 1, 2",
         "SELECT n.group_id, f.resolver_id, " + sums + facts + "GROUP BY 1, 2 ORDER BY 1, 2"},
        {"SELECT group_id, exit_id FROM school_exits ORDER BY 1, 2",
         "SELECT DISTINCT n.group_id, f.exit_id" + facts + "WHERE f.exit_id <> 0 ORDER BY 1, 2"},
    };
    for (const auto& [summary, recount] : tables) {
        const std::string stored = rowsOf(db, summary);
        EXPECT_FALSE(stored.empty()) << summary;
        EXPECT_EQ(stored, rowsOf(db, recount)) << summary;
    }
    // The rows per group with the default flag window (today and the six days before, UTC).
    const std::time_t weekAgo = std::time(nullptr) - 6 * 86400;
    std::tm utc{};
    gmtime_r(&weekAgo, &utc);
    char first[16];
    std::strftime(first, sizeof first, "%Y-%m-%d", &utc);
    for (const auto& [summary, recount] : groupRowRecounts("substr(r.received_at, 1, 10)", first))
        EXPECT_EQ(rowsOf(db, summary), rowsOf(db, recount)) << summary;
    EXPECT_EQ(rowsOf(db, "SELECT count(*) FROM reports"),
              rowsOf(db, "SELECT count(*) FROM report_facts"));
    // Each lookup text once, every name in a group, every fact's ids found.
    for (const char* sql :
         {"SELECT count(*) FROM (SELECT name FROM school_names GROUP BY name"
          " HAVING count(*) > 1) d",
          "SELECT count(*) FROM (SELECT address FROM resolvers GROUP BY address"
          " HAVING count(*) > 1) d",
          "SELECT count(*) FROM school_names WHERE group_id NOT IN (SELECT id FROM school_groups)",
          "SELECT count(*) FROM report_facts WHERE name_id NOT IN (SELECT id FROM school_names)"
          " OR resolver_id NOT IN (SELECT id FROM resolvers)"
          " OR (exit_id <> 0 AND exit_id NOT IN (SELECT id FROM exits))"})
        EXPECT_EQ(rowsOf(db, sql), "0\n") << sql;
}

// The SetUp of a test on Engine: skips on PostgreSQL when it is not installed.
#define NC_SKIP_WITHOUT_ENGINE(engine)                               \
    do {                                                             \
        if ((engine) == Engine::Postgres && !sharedPg().available()) \
            GTEST_SKIP() << sharedPg().skipReason();                 \
    } while (false)

// The collector's test case on either store: the parameter picks it, and on PostgreSQL dbPath
// is the URI of a fresh database. Each test binary instantiates it once.
class StoreTest : public CollectorTest, public ::testing::WithParamInterface<Engine> {
  protected:
    void SetUp() override {
        NC_SKIP_WITHOUT_ENGINE(GetParam());
        if (GetParam() == Engine::Postgres) dbPath = freshPgDatabase();
        ASSERT_FALSE(dbPath.empty());
    }
    // The store the collector writes to, opened by the test (an SQLite file read-only).
    void openStore(TestDb& t) {
        std::string error;
        t.where = dbPath;
        t.db = collector::openSqlConnection(dbPath,
                                            GetParam() == Engine::Sqlite
                                                ? collector::SqlAccess::ReadOnly
                                                : collector::SqlAccess::ReadWrite,
                                            error);
        ASSERT_NE(t.db, nullptr) << error;
    }
    // The school of every stored report, in id order (read from its packed body).
    std::vector<std::string> storedSchoolList() {
        TestDb t;
        openStore(t);
        return storedSchools(*t.db);
    }
};

}  // namespace collector_test
