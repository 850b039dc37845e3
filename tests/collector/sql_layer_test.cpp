// The SQL layer the stores' queries are written against, on both engines: parameters and
// columns of each kind come back as they went in, cached statements take new values, the
// shared upsert adds up, a pipeline that fails midway leaves a usable connection, and a failed
// transaction leaves nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"
#include "temp_dir.h"

namespace collector_test {
namespace {

using collector::sqlBlob;
using collector::sqlInt;
using collector::sqlNull;
using collector::SqlParam;
using collector::SqlRows;
using collector::sqlText;

// Runs the same statements through the SQL layer on SQLite and PostgreSQL and compares what comes
// back with what went in. The placeholder test is pure text and needs no database; the others
// share a fixture that opens one and creates the table v. Values go in as SqlParam lists through
// sqlRun, sqlRunEach or sqlTransaction and come back in SqlRows, addressed by row and column from
// zero. The tests that provoke a failure then use the same connection again, to show that it still
// works and what was kept.
TEST(SqlLayer, RewritesPlaceholdersOutsideQuotesOnly) {
    // A doubled quote does not end a literal: in 'it''s ?2' the ?2 stays as it is and only the ?3
    // after it changes. Double-quoted names are left alone in the same way.
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT ?1, ?2", "SELECT $1, $2"},
        {"VALUES (?10, ?9)", "VALUES ($10, $9)"},
        {"SELECT '?1', ?1", "SELECT '?1', $1"},
        {"SELECT 'it''s ?2', ?3", "SELECT 'it''s ?2', $3"},
        {"SELECT \"odd?1\" FROM t WHERE a = ?1", "SELECT \"odd?1\" FROM t WHERE a = $1"},
        {"SELECT ? FROM t", "SELECT ? FROM t"},  // not a numbered parameter: left alone
        {"SELECT ?", "SELECT ?"},
    };
    for (const auto& [sql, expected] : cases)
        EXPECT_EQ(collector::postgresParameters(sql), expected) << sql;
}

class SqlLayerTest : public ::testing::TestWithParam<Engine> {
  protected:
    netcheck::test::TempDir dir{"netcheck-sql"};
    TestDb t;
    void SetUp() override {
        NC_SKIP_WITHOUT_ENGINE(GetParam());
        ASSERT_TRUE(t.open(GetParam(), dir.path));
        // PostgreSQL needs BIGINT for a 64-bit key, since its INTEGER has 32 bits; SQLite's
        // INTEGER holds 64. The blob type differs in name only.
        const char* table =
            GetParam() == Engine::Sqlite
                ? "CREATE TABLE v (k INTEGER PRIMARY KEY, n BIGINT, s TEXT, b BLOB)"
                : "CREATE TABLE v (k BIGINT PRIMARY KEY, n BIGINT, s TEXT, b BYTEA)";
        ASSERT_TRUE(collector::sqlScript(*t.db, table)) << t.db->error;
    }
};

TEST_P(SqlLayerTest, EachKindOfValueComesBackAsItWentIn) {
    // The length is given because the bytes start with a NUL: without it the string would end
    // there and be empty.
    const std::string binary("\0\x01\xff\x80 zero\0end", 13);
    // The smallest 64-bit value is written as a subtraction because its digits alone do not fit a
    // long long. The text holds ?1 and $1, which must stay data and not be taken for parameters.
    const struct {
        long long number;
        std::string text;
        std::string bytes;
    } cases[] = {
        {0, "", ""},
        {-9223372036854775807LL - 1, "it's \"quoted\" ?1 $1", binary},
        {9223372036854775807LL, "第一中学 — ＸＹ", std::string(70000, '\x5c')},
    };
    const char* insert = "INSERT INTO v VALUES (?1, ?2, ?3, ?4)";
    long long key = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(collector::sqlRun(
            *t.db, insert, {sqlInt(++key), sqlInt(c.number), sqlText(c.text), sqlBlob(c.bytes)}))
            << t.db->error;
    }
    // One statement, prepared once, run with each key in turn.
    for (key = 1; key <= 3; ++key) {
        SqlRows rows;
        ASSERT_TRUE(
            collector::sqlRun(*t.db, "SELECT n, s, b FROM v WHERE k = ?1", {sqlInt(key)}, &rows))
            << t.db->error;
        ASSERT_EQ(rows.rows.size(), 1u);
        const auto& c = cases[key - 1];
        EXPECT_EQ(collector::sqlRowInt(rows, 0, 0), c.number);
        EXPECT_EQ(collector::sqlRowText(rows, 0, 1), c.text);
        // The blob is compared as a std::string, so its length and the NULs inside it count too.
        EXPECT_EQ(collector::sqlRowText(rows, 0, 2), c.bytes);
    }
    ASSERT_TRUE(collector::sqlRun(*t.db, insert, {sqlInt(9), sqlNull(), sqlNull(), sqlNull()}))
        << t.db->error;
    SqlRows nulls;
    ASSERT_TRUE(collector::sqlRun(*t.db, "SELECT n, s, b FROM v WHERE k = 9", {}, &nulls));
    ASSERT_EQ(nulls.rows.size(), 1u);
    // NULL must come back as no value, distinct from the 0 and the empty strings stored under key
    // 1.
    for (const auto& column : nulls.rows[0]) EXPECT_FALSE(column.has_value());
}

TEST_P(SqlLayerTest, TheSharedUpsertAddsToTheStoredRow) {
    // v is the stored row and excluded the one that met it: n adds up, and s keeps the greater
    // text, which for timestamps of one fixed format is the later one.
    const char* upsert =
        "INSERT INTO v VALUES (?1, ?2, ?3, NULL) ON CONFLICT (k) DO UPDATE SET"
        " n = v.n + excluded.n,"
        " s = CASE WHEN excluded.s > v.s THEN excluded.s ELSE v.s END";
    // For key 1, n goes 5, 12, 42, while s stays at 10:00 when 09:00 comes and moves on to 11:00.
    // Key 2 meets no stored row and is inserted as it is.
    const std::vector<std::vector<SqlParam>> runs = {
        {sqlInt(1), sqlInt(5), sqlText("2026-12-17T10:00:00.000Z")},
        {sqlInt(1), sqlInt(7), sqlText("2026-12-17T09:00:00.000Z")},
        {sqlInt(2), sqlInt(1), sqlText("a")},
        {sqlInt(1), sqlInt(30), sqlText("2026-12-17T11:00:00.000Z")}};
    ASSERT_TRUE(collector::sqlRunEach(*t.db, upsert, runs)) << t.db->error;
    SqlRows rows;
    ASSERT_TRUE(collector::sqlRun(*t.db, "SELECT k, n, s FROM v ORDER BY k", {}, &rows));
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(collector::sqlRowInt(rows, 0, 1), 42);
    EXPECT_EQ(collector::sqlRowText(rows, 0, 2), "2026-12-17T11:00:00.000Z");
    EXPECT_EQ(collector::sqlRowInt(rows, 1, 1), 1);
}

TEST_P(SqlLayerTest, RunsEachStopsAtTheFirstFailureAndTheConnectionGoesOn) {
    // RETURNING gives one row for each insert that succeeded, so an empty result marks a run that
    // failed or never ran.
    const char* insert = "INSERT INTO v (k, n) VALUES (?1, ?2) RETURNING k";
    // Runs, and the one that repeats the first key (none: 0): a few, and more than one round
    // trip's worth with the failure in the second.
    const struct { long long runs, repeat; } cases[] = {{4, 3}, {600, 400}, {600, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs, repeat at " + std::to_string(c.repeat));
        std::vector<std::vector<SqlParam>> runs;
        // With {4, 3} the keys are 1, 2, 1, 4: the third run breaks the primary key, and the
        // fourth, which would succeed by itself, must not run.
        for (long long k = 1; k <= c.runs; ++k)
            runs.push_back({sqlInt(k == c.repeat ? 1 : k), sqlInt(k)});
        std::vector<SqlRows> out;
        // Inside a transaction, as the stores run it.
        ASSERT_TRUE(collector::sqlScript(*t.db, "BEGIN"));
        EXPECT_EQ(collector::sqlRunEach(*t.db, insert, runs, &out), c.repeat == 0);
        // There is one result per run even after a failure, so out can be indexed by run number.
        ASSERT_EQ(out.size(), runs.size());
        for (long long k = 1; k <= c.runs; ++k) {
            const SqlRows& rows = out[static_cast<std::size_t>(k - 1)];
            if (c.repeat != 0 && k >= c.repeat) {
                EXPECT_TRUE(rows.rows.empty()) << k;  // failed, or not run after the failure
            } else {
                ASSERT_EQ(rows.rows.size(), 1u) << k;
                EXPECT_EQ(collector::sqlRowInt(rows, 0, 0), k);
            }
        }
        if (c.repeat != 0) {
            EXPECT_FALSE(t.db->error.empty());
        }
        // PostgreSQL refuses further statements in a failed transaction until it is rolled back.
        // The rollback also removes the inserted keys, so the next case can start from 1 again.
        ASSERT_TRUE(collector::sqlScript(*t.db, "ROLLBACK")) << t.db->error;
    }
    std::vector<SqlRows> out;
    // Key 5 was inserted and rolled back in the 600-run cases, so this insert succeeds only if
    // nothing of them was left.
    ASSERT_TRUE(collector::sqlRunEach(*t.db, insert, {{sqlInt(5), sqlInt(5)}}, &out))
        << t.db->error;
    EXPECT_EQ(collector::sqlRowInt(out[0], 0, 0), 5);
}

TEST_P(SqlLayerTest, ATransactionCommitsAllOrNothing) {
    const char* insert = "INSERT INTO v (k, n) VALUES (?1, ?2)";
    EXPECT_TRUE(collector::sqlTransaction(*t.db, [&] {
        return collector::sqlRun(*t.db, insert, {sqlInt(1), sqlInt(10)}) &&
               collector::sqlRun(*t.db, insert, {sqlInt(2), sqlInt(20)});
    })) << t.db->error;
    // Work that fails in its second statement, and work that says it failed.
    EXPECT_FALSE(collector::sqlTransaction(*t.db, [&] {
        // Key 3 goes in, then key 1 collides with the row committed above, so key 3 must go as
        // well.
        return collector::sqlRun(*t.db, insert, {sqlInt(3), sqlInt(30)}) &&
               collector::sqlRun(*t.db, insert, {sqlInt(1), sqlInt(40)});
    }));
    EXPECT_FALSE(t.db->error.empty());
    EXPECT_FALSE(collector::sqlTransaction(*t.db, [&] {
        // No statement fails here: the false result alone must undo the insert of key 5.
        return collector::sqlRun(*t.db, insert, {sqlInt(5), sqlInt(50)}) && false;
    }));
    // A failure the work does not notice still ends in no commit.
    if (GetParam() == Engine::Postgres) {
        // PostgreSQL turns the commit of a failed transaction into a rollback. SQLite undoes just
        // the failed statement and could still commit the rest, so this is not asked of it.
        EXPECT_FALSE(collector::sqlTransaction(*t.db, [&] {
            collector::sqlRun(*t.db, insert, {sqlInt(1), sqlInt(60)});
            return true;
        }));
    }
    SqlRows rows;
    ASSERT_TRUE(collector::sqlRun(*t.db, "SELECT k, n FROM v ORDER BY k", {}, &rows));
    // Only keys 1 and 2 are left, with their first values, so no failed transaction left a row or
    // changed one.
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(collector::sqlRowInt(rows, 0, 1), 10);
    EXPECT_EQ(collector::sqlRowInt(rows, 1, 1), 20);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, SqlLayerTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

}  // namespace
}  // namespace collector_test
