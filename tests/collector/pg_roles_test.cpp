// The shipped PostgreSQL set-up (collector/dist/postgresql-setup.sql) on a private cluster:
// the collector's role makes its tables in its own schema and stores reports, the staff's
// role reads them and can change nothing, and neither may create anywhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "store_fixture.h"

namespace collector_test {
namespace {

const std::string kScript = std::string(SOURCE_DIR) + "/collector/dist/postgresql-setup.sql";

// A connection as role to database, its password from the file.
collector::PgConnection connectAs(const netcheck::test::PgServer& pg, const std::string& role,
                                  const std::string& database, const std::string& passFile) {
    std::string error;
    collector::PgConnection c = collector::connectPostgres(
        "postgresql://" + role + "@127.0.0.1:" + std::to_string(pg.port()) + "/" + database +
            "?passfile=" + passFile,
        error);
    EXPECT_NE(c, nullptr) << error;
    return c;
}

TEST_F(CollectorTest, TheShippedPostgresSetUpGivesTheCollectorItsSchemaAndStaffReadsOnly) {
    netcheck::test::PgServer& pg = sharedPg();
    if (!pg.available()) GTEST_SKIP() << pg.skipReason();
    // Names of this process's own: roles and databases are the whole cluster's, which the
    // test run may share.
    const std::string campus = "campus" + std::to_string(::getpid());
    const std::string writerRole = campus + "_writer", staffRole = campus + "_staff";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"db", campus}, {"collector", writerRole}, {"reader", staffRole}};
    // Twice: a second run over what the first made changes nothing and fails nowhere.
    for (int run = 0; run < 2; ++run) {
        bool ok = false;
        const std::string out = pg.psqlFile(kScript, names, &ok);
        ASSERT_TRUE(ok) << "run " << run << ": " << out;
    }
    bool ok = false;
    pg.psql(
        "ALTER ROLE " + writerRole + " PASSWORD 'w-secret'; ALTER ROLE " + staffRole +
            " PASSWORD 's-secret'",
        &ok);
    ASSERT_TRUE(ok);
    const std::string passFile = dir.path + "/pgpass";
    {
        std::ofstream out(passFile);
        const std::string at = "127.0.0.1:" + std::to_string(pg.port()) + ":" + campus + ":";
        out << at << writerRole << ":w-secret\n" << at << staffRole << ":s-secret\n";
    }
    ASSERT_EQ(::chmod(passFile.c_str(), 0600), 0);

    dbPath = "postgresql://" + writerRole + "@127.0.0.1:" + std::to_string(pg.port()) + "/" +
             campus + "?passfile=" + passFile;
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1:0"));
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("roles")).status, 200) << stderrText();

    // Its tables are in its schema, none in public.
    EXPECT_EQ(pg.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", &ok, campus),
              "0\n");
    EXPECT_NE(
        pg.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'netcheck'", &ok, campus),
        "0\n");

    collector::PgConnection staffConnection = connectAs(pg, staffRole, campus, passFile);
    ASSERT_NE(staffConnection, nullptr);
    collector::PostgresConnection staff(std::move(staffConnection));
    collector::SqlRows rows;
    ASSERT_TRUE(collector::sqlRun(staff, "SELECT count(*) FROM reports", {}, &rows)) << staff.error;
    EXPECT_EQ(collector::sqlRowInt(rows, 0, 0), 1);
    // Read-only sessions, and no right to write even in a read-write transaction.
    EXPECT_FALSE(collector::sqlScript(staff, "DELETE FROM reports"));
    EXPECT_EQ(staff.code, "25006") << staff.error;  // read_only_sql_transaction
    for (const char* sql : {"BEGIN READ WRITE; DELETE FROM reports",
                            "BEGIN READ WRITE; CREATE TABLE netcheck.mine (a int)",
                            "BEGIN READ WRITE; CREATE TABLE public.mine (a int)"}) {
        EXPECT_FALSE(collector::sqlScript(staff, sql)) << sql;
        EXPECT_EQ(staff.code, "42501") << sql << ": " << staff.error;  // insufficient_privilege
        EXPECT_TRUE(collector::sqlScript(staff, "ROLLBACK"));
    }

    // The collector's role may not create outside its schema, nor make roles or databases.
    collector::PgConnection writerConnection = connectAs(pg, writerRole, campus, passFile);
    ASSERT_NE(writerConnection, nullptr);
    collector::PostgresConnection writer(std::move(writerConnection));
    for (const char* sql : {"CREATE TABLE public.mine (a int)", "CREATE SCHEMA other",
                            "CREATE ROLE another", "CREATE DATABASE another"}) {
        EXPECT_FALSE(collector::sqlScript(writer, sql)) << sql;
        EXPECT_EQ(writer.code, "42501") << sql << ": " << writer.error;
    }
}

}  // namespace
}  // namespace collector_test
