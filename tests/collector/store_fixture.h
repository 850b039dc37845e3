// Tests that run on both stores: an SQLite file in the test's folder, or a fresh database on
// a private PostgreSQL cluster (tests/support/pg_server.h) that the test process starts once
// and stops at its exit. A test takes the engine as its parameter and skips on PostgreSQL
// when the binaries are not installed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pg_handles.h"
#include "pg_schema.h"
#include "pg_server.h"
#include "sql_db.h"
#include "sqlite_handles.h"

namespace collector_test {

enum class Engine { Sqlite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

// One cluster for the whole test process, started on first use.
inline netcheck::test::PgServer& sharedPg() {
    static netcheck::test::PgServer server;
    static const bool started = server.available() && server.start();
    EXPECT_TRUE(!server.available() || started) << server.error();
    return server;
}

// A database of its own for each test, on the shared cluster; its URI ("" on failure).
inline std::string freshPgDatabase() {
    static std::atomic<int> next{0};
    netcheck::test::PgServer& pg = sharedPg();
    const std::string name = "test" + std::to_string(++next);
    bool ok = false;
    const std::string out = pg.psql("CREATE DATABASE " + name, &ok, "postgres");
    EXPECT_TRUE(ok) << out;
    return ok ? pg.uri(name) : "";
}

// A connection to a fresh database of either engine, for the SQL layer's calls.
struct TestDb {
    std::string where;  // the SQLite file or the PostgreSQL URI
    collector::Database sqlite;
    collector::PgConnection pg;
    collector::SqlDb db;

    // false when it could not be opened (the failure is recorded).
    bool open(Engine engine, const std::string& folder) {
        if (engine == Engine::Sqlite) {
            where = folder + "/test.db";
            sqlite3* raw = nullptr;
            const int rc = sqlite3_open(where.c_str(), &raw);
            sqlite.reset(raw);
            EXPECT_EQ(rc, SQLITE_OK);
            db.sqlite = raw;
            return rc == SQLITE_OK;
        }
        where = freshPgDatabase();
        if (where.empty()) return false;
        std::string error;
        pg = collector::connectPostgres(where, error);
        EXPECT_NE(pg, nullptr) << error;
        db.pg = pg.get();
        return pg != nullptr;
    }
};

// The SetUp of a test on Engine: skips on PostgreSQL when it is not installed.
#define NC_SKIP_WITHOUT_ENGINE(engine)                               \
    do {                                                             \
        if ((engine) == Engine::Postgres && !sharedPg().available()) \
            GTEST_SKIP() << sharedPg().skipReason();                 \
    } while (false)

}  // namespace collector_test
