// The batch commit, one store on both engines, opened as the writer opens it: many batches'
// rows and summaries equal a recount; a report a staff rule refuses is refused alone where the
// transaction survives its failure (SQLite) and fails the whole batch where it does not
// (PostgreSQL); a refused report that cannot be taken back fails the batch rather than commit
// it half.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_queries.h"
#include "report_check.h"
#include "local_time.h"
#include "report_store.h"
#include "report_writer.h"
#include "school_totals.h"
#include "sqlite_connection.h"
#include "staff_scope.h"
#include "store_batch.h"
#include "store_engine.h"
#include "store_fixture.h"
#include "temp_dir.h"

namespace collector_test {
namespace {

using collector::StoredReport;
using collector::StoreOutcome;

class ReportStoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    netcheck::test::TempDir dir{"netcheck-report-store"};
    TestDb t;  // the test's own connection, for its rules and its checks
    std::unique_ptr<collector::StoreEngine> engine;
    std::unique_ptr<collector::ReportStore> store;

    void SetUp() override {
        NC_SKIP_WITHOUT_ENGINE(GetParam());
        t.where = GetParam() == Engine::Sqlite ? dir.file("reports.db") : freshPgDatabase();
        ASSERT_FALSE(t.where.empty());
        std::string error;
        engine = collector::openStoreEngine(t.where, nullptr, nullptr, error);
        ASSERT_NE(engine, nullptr) << error;
        store = std::make_unique<collector::ReportStore>(engine->connection());
        t.db = collector::openSqlConnection(t.where, collector::SqlAccess::ReadWrite, error);
        ASSERT_NE(t.db, nullptr) << error;
    }
    void TearDown() override {
        store.reset();
        if (engine != nullptr) engine->stop();
    }
    // kReports whole reports of 50 schools in turn, in batches as the writer commits them.
    static constexpr int kReports = 20000;
    // Then one report for each school of late, in order.
    void fillFiftySchools(const std::vector<std::string>& late = {});
    // kReports reports of as many schools, one each ("学校 N").
    void storeMade(int count, const std::function<void(int, collector::CheckedReport&)>& fields);
    void fillManySchools();
    long long count(const std::string& table) {
        return std::stoll(rowsOf(*t.db, "SELECT count(*) FROM " + table));
    }
};

// A staff rule on report_facts that refuses the carrier 'refused'; keep: another that refuses
// to delete any report.
std::string refuseRule(Engine engine, bool keep) {
    if (engine == Engine::Sqlite) {
        return std::string(
                   "CREATE TRIGGER refuse BEFORE INSERT ON report_facts"
                   " WHEN NEW.exit_carrier = 'refused' BEGIN"
                   " SELECT RAISE(ABORT, 'carrier refused'); END;") +
               (keep ? "CREATE TRIGGER keep BEFORE DELETE ON reports BEGIN"
                       " SELECT RAISE(ABORT, 'reports are kept'); END;"
                     : "");
    }
    return std::string(
               "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
               " IF NEW.exit_carrier = 'refused' THEN RAISE EXCEPTION 'carrier refused'; END IF;"
               " RETURN NEW; END $$;"
               "CREATE TRIGGER refuse BEFORE INSERT ON report_facts FOR EACH ROW EXECUTE "
               "FUNCTION refuse();") +
           (keep ? "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                   " RAISE EXCEPTION 'reports are kept'; END $$;"
                   "CREATE TRIGGER keep BEFORE DELETE ON reports FOR EACH ROW EXECUTE "
                   "FUNCTION keep();"
                 : "");
}

TEST_P(ReportStoreTest, RowsAndSummariesEqualARecountOverManyBatches) {
    int n = 0;
    for (int b = 0; b < 12; ++b) {
        std::vector<StoredReport> batch;
        // A new school now and then, among the known ones.
        for (int k = 0; k < 25; ++k, ++n)
            batch.push_back(
                makeReport(n, k == 0 && b % 3 == 0 ? "新学校 " + std::to_string(b) : ""));
        const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.outcomes.size(), batch.size());
        for (const StoreOutcome o : r.outcomes) EXPECT_EQ(o, StoreOutcome::Stored);
    }
    EXPECT_EQ(count("reports"), n);
    EXPECT_EQ(count("school_names"), static_cast<long long>(kSchools.size() + 4));
    expectSummariesMatchRecount(*t.db);
}

// Under load (more reports waiting) a batch leaves the summaries' slower half to a later one:
// on SQLite its groups' flag windows, on PostgreSQL the fold of its deltas. The next batch due
// catches up, and a store opened afresh after a writer that stopped short (killed) does too.
TEST_P(ReportStoreTest, BatchesUnderLoadLeaveTheirWindowsOrDeltasToALaterOneOrTheNextStart) {
    const auto later = [&] {
        store->moreWaiting = [] { return true; };
        store->nextFold = std::chrono::steady_clock::now() + std::chrono::hours(1);
    };
    const auto behind = [&] {
        return GetParam() == Engine::Sqlite
                   ? rowsOf(*t.db, "SELECT count(*) FROM store_state WHERE key = 'flag_window'") ==
                         "0\n"
                   : rowsOf(*t.db, "SELECT count(*) FROM summary_deltas") != "0\n";
    };
    int n = 0;
    const auto storeSome = [&](int count, const std::string& school) {
        std::vector<StoredReport> batch;
        // Today's, so that they are in the flag window.
        for (int k = 0; k < count; ++k, ++n) {
            batch.push_back(makeReport(n, k ? "" : school));
            batch.back().receivedAt = collector::utcTimestamp();
            batch.back().day = batch.back().receivedAt.substr(0, 10);
        }
        const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
        EXPECT_EQ(r.error, "");
    };
    later();
    storeSome(20, "新学校 1");
    storeSome(20, "");
    EXPECT_TRUE(behind());
    store->nextFold = std::chrono::steady_clock::now();
    storeSome(5, "新学校 2");
    EXPECT_FALSE(behind());
    expectSummariesMatchRecount(*t.db);
    later();
    storeSome(30, "新学校 3");
    EXPECT_TRUE(behind());
    // Killed: nothing more of this writer; the next one starts as startWriter does.
    store.reset();
    engine->stop();
    std::string error;
    engine = collector::openStoreEngine(t.where, nullptr, nullptr, error);
    ASSERT_NE(engine, nullptr) << error;
    store = std::make_unique<collector::ReportStore>(engine->connection());
    ASSERT_TRUE(collector::advanceFlagWindow(store->db, store->rule, collector::todayLocal(),
                                             store->windowKnown))
        << store->db.error;
    ASSERT_TRUE(collector::foldSummaries(*store, true)) << store->db.error;
    EXPECT_FALSE(behind());
    expectSummariesMatchRecount(*t.db);
}

TEST_P(ReportStoreTest, ARefusedReportFailsAloneOnlyWhereTheTransactionGoesOn) {
    ASSERT_TRUE(collector::sqlScript(*t.db, refuseRule(GetParam(), false).c_str())) << t.db->error;
    std::vector<StoredReport> batch;
    for (int n = 0; n < 6; ++n) batch.push_back(makeReport(n, n == 1 ? "新学校" : ""));
    batch[2].exitCarrier = "refused";
    const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
    ASSERT_EQ(r.outcomes.size(), batch.size());
    if (GetParam() == Engine::Sqlite) {
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.refused.size(), 1u);
        EXPECT_NE(r.refused[0].find("carrier refused"), std::string::npos) << r.refused[0];
        for (std::size_t i = 0; i < batch.size(); ++i)
            EXPECT_EQ(r.outcomes[i], i == 2 ? StoreOutcome::Failed : StoreOutcome::Stored) << i;
        EXPECT_EQ(count("reports"), 5);
    } else {
        EXPECT_NE(r.error.find("carrier refused"), std::string::npos) << r.error;
        for (const StoreOutcome o : r.outcomes) EXPECT_EQ(o, StoreOutcome::Failed);
        for (const char* table : {"reports", "report_facts", "school_names", "day_counts"})
            EXPECT_EQ(count(table), 0) << table;
    }
    // The next batch finds its names whatever the last one kept of them.
    batch.erase(batch.begin() + 2);
    const collector::BatchResult next = collector::storeBatch(*store, pointers(batch));
    EXPECT_EQ(next.error, "");
    for (const StoreOutcome o : next.outcomes) EXPECT_EQ(o, StoreOutcome::Stored);
    expectSummariesMatchRecount(*t.db);
}

TEST_P(ReportStoreTest, ARefusedReportThatCannotBeTakenBackFailsTheWholeBatch) {
    ASSERT_TRUE(collector::sqlScript(*t.db, refuseRule(GetParam(), true).c_str())) << t.db->error;
    std::vector<StoredReport> batch;
    for (int n = 0; n < 4; ++n) batch.push_back(makeReport(n));
    batch[1].exitCarrier = "refused";
    const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
    EXPECT_FALSE(r.error.empty());
    ASSERT_EQ(r.outcomes.size(), batch.size());
    // None told Stored: those after the refused one were never inserted.
    for (const StoreOutcome o : r.outcomes) EXPECT_EQ(o, StoreOutcome::Failed);
    EXPECT_EQ(count("reports"), 0);
    EXPECT_EQ(count("report_facts"), 0);
}

long long pagesOf(Engine engine, collector::SqlConnection& db, const std::function<bool()>& read,
                  const std::string& relations = "");

// Pages (SQLite's page cache, PostgreSQL's buffers) one block of the reports' keyset read
// asks for, after the given id; inside a transaction on PostgreSQL, whose counts per
// transaction are its own.

long long pagesOfABlock(Engine engine, collector::SqlConnection& db, long long after,
                        const collector::ReportFilter& filter = {}) {
    long long rows = 0;
    const long long pages = pagesOf(
        engine, db,
        [&] {
            return collector::forEachReport(db, filter, after, 16,
                                            [&](const collector::ReportRow&) {
                                                ++rows;
                                                return true;
                                            });
        },
        "'reports', 'report_facts', 'reports_pkey', 'report_facts_pkey'");
    EXPECT_EQ(rows, 16);
    return pages;
}

// The export, the downloads and the API's report pages read blocks by a keyset cursor: a block
// at the end of many reports asks for about as many pages as the first (each table's index is
// entered at the cursor, rather than one of them walked from its start).
TEST_P(ReportStoreTest, ABlockOfReportsDeepInTheStoreCostsWhatTheFirstCosts) {
    ASSERT_NO_FATAL_FAILURE(fillFiftySchools());
    const long long first = pagesOfABlock(GetParam(), *t.db, 0);
    const long long deep = pagesOfABlock(GetParam(), *t.db, kReports - 100);
    EXPECT_GT(first, 0);
    // A level more of an index at most, not the thousands of entries before the cursor.
    EXPECT_LE(deep, first + 8) << "first block " << first << " pages, deep block " << deep;
}

// A staff account's scope over the same reports: one school of fifty with a school whose few
// reports came last (a fiftieth of the file, read through each name's ids: the late ones must
// not be lost while the first school's many come first) and ten schools (a fifth, read in id
// order with each id checked) give exactly their schools' reports in id order across many
// blocks, and a block of the first deep in the store costs what its first costs.
TEST_P(ReportStoreTest, AScopesReportsComeWholeInIdOrderAndABlockDeepInCostsWhatTheFirstCosts) {
    ASSERT_NO_FATAL_FAILURE(fillFiftySchools({"迟到学校", "学校  0", "迟到学校"}));
    for (const char* groups :
         {"SELECT DISTINCT group_id FROM school_names WHERE name IN ('学校 0', '迟到学校')",
          "SELECT id FROM school_groups ORDER BY id LIMIT 10"}) {
        const std::string ids = rowsOf(*t.db, groups);
        std::vector<long long> scope;
        for (const std::string& id : lines(ids)) scope.push_back(std::stoll(id));
        collector::ReportFilter filter;
        filter.scope = collector::onlyGroups(scope);
        std::string list;
        for (const long long id : scope) list += (list.empty() ? "" : ",") + std::to_string(id);
        const std::string expected = rowsOf(
            *t.db, "SELECT f.id FROM report_facts f JOIN school_names n ON n.id = f.name_id"
                   " WHERE n.group_id IN (" + list + ") ORDER BY f.id");
        std::string got;
        ASSERT_TRUE(collector::forEachReport(*t.db, filter, 0, -1, [&](const collector::ReportRow& r) {
            got += std::to_string(r.id) + "\n";
            return true;
        })) << t.db->error;
        EXPECT_EQ(got, expected) << groups;
        EXPECT_GE(lines(got).size(), static_cast<std::size_t>(kReports / 50)) << groups;
        if (scope.size() != 2) continue;
        EXPECT_GT(std::stoll(lines(got).back()), kReports) << "the late school's reports";
        const long long first = pagesOfABlock(GetParam(), *t.db, 0, filter);
        const long long deep = pagesOfABlock(GetParam(), *t.db, kReports - 2000, filter);
        EXPECT_LE(deep, first + 8) << "first block " << first << " pages, deep block " << deep;
    }
}

// Pages every table and index of the store asks for while read runs (SQLite's page cache,
// PostgreSQL's buffers), inside a transaction on PostgreSQL as pagesOfABlock's.
// relations: on PostgreSQL, only these tables' and indexes' blocks (a list of quoted names);
// empty, every one of the schema's.
long long pagesOf(Engine engine, collector::SqlConnection& db, const std::function<bool()>& read,
                  const std::string& relations) {
    if (engine == Engine::Sqlite) {
        sqlite3* h = dynamic_cast<collector::SqliteConnection&>(db).handle();
        int current = 0, high = 0;
        sqlite3_db_status(h, SQLITE_DBSTATUS_CACHE_HIT, &current, &high, 1);
        sqlite3_db_status(h, SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
        EXPECT_TRUE(read()) << db.error;
        long long pages = 0;
        for (const int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
            sqlite3_db_status(h, op, &current, &high, 0);
            pages += current;
        }
        return pages;
    }
    const auto fetched = [&] {
        return std::stoll(rowsOf(db,
                                 "SELECT sum(pg_stat_get_xact_blocks_fetched(c.oid)) FROM pg_class c"
                                 " JOIN pg_namespace s ON s.oid = c.relnamespace"
                                 " WHERE s.nspname = current_schema()" +
                                     (relations.empty() ? std::string()
                                                        : " AND c.relname IN (" + relations + ")")));
    };
    EXPECT_TRUE(collector::sqlScript(db, "BEGIN")) << db.error;
    const long long before = fetched();
    EXPECT_TRUE(read()) << db.error;
    const long long after = fetched();
    EXPECT_TRUE(collector::sqlScript(db, "COMMIT")) << db.error;
    return after - before;
}

// A scoped account's every request resolves its scope and may search within it: with
// thousands of schools in the store, resolving a scope of two reads a few index entries per
// name, and a search's chart and report count read about what the scope's own do, never the
// list of every school.
TEST_P(ReportStoreTest, AScopeAndASearchWithinItReadTheirSchoolsNotEverySchool) {
    ASSERT_NO_FATAL_FAILURE(fillManySchools());
    const collector::StaffScope scope{collector::StaffScope::Kind::Schools,
                                      {"学校 7", "学校 1234"}, {}, {}};
    collector::ScopeGroups groups;
    const long long resolving =
        pagesOf(GetParam(), *t.db, [&] { return collector::resolveScope(*t.db, scope, groups); });
    ASSERT_EQ(groups.ids.ids.size(), 2u);
    EXPECT_LE(resolving, 48) << "pages to resolve a scope of two schools";

    collector::ReportFilter scoped;
    scoped.scope = groups.ids;
    collector::ReportFilter searched = scoped;
    collector::searchFor(searched, "学校");
    const auto days = [&](const collector::ReportFilter& f) {
        return pagesOf(GetParam(), *t.db, [&] {
            std::vector<collector::DayCounts> out;
            return collector::queryDays(*t.db, f, "", "", out) && !out.empty();
        });
    };
    const auto counted = [&](const collector::ReportFilter& f) {
        return pagesOf(GetParam(), *t.db, [&] { return collector::countReports(*t.db, f, "") == 2; });
    };
    const long long chart = days(scoped), searchedChart = days(searched);
    EXPECT_LE(searchedChart, chart + 24) << "the chart " << chart << " pages, searched " << searchedChart;
    const long long count = counted(scoped), searchedCount = counted(searched);
    EXPECT_LE(searchedCount, count + 24) << "the count " << count << " pages, searched " << searchedCount;
    // The export's and the API's reports, found through the scope's names.
    const auto exported = [&](const collector::ReportFilter& f) {
        long long rows = 0;
        const long long pages = pagesOf(GetParam(), *t.db, [&] {
            return collector::forEachReport(*t.db, f, 0, -1, [&](const collector::ReportRow&) {
                ++rows;
                return true;
            });
        });
        EXPECT_EQ(rows, 2);
        return pages;
    };
    const long long reports = exported(scoped), searchedReports = exported(searched);
    EXPECT_LE(searchedReports, reports + 24)
        << "the reports " << reports << " pages, searched " << searchedReports;
}

// One school's reports (its download) walked as a scope of its group alone read its few rows;
// a search for its key walks those of every school whose key holds it (学校 2: 学校 20, 学校 2xx
// and on), most of the file.
TEST_P(ReportStoreTest, OneSchoolsReportsAreWalkedThroughItsGroupNotASearchOfItsKey) {
    ASSERT_NO_FATAL_FAILURE(fillManySchools());
    const auto walked = [&](const collector::ReportFilter& f, long long& rows) {
        return pagesOf(GetParam(), *t.db, [&] {
            return collector::forEachReport(*t.db, f, 0, -1, [&](const collector::ReportRow& r) {
                rows += r.schoolKey == "学校 2" ? 1 : 0;
                return true;
            });
        });
    };
    collector::ReportFilter alone;
    alone.scope = collector::schoolAlone(*t.db, "学校 2");
    collector::ReportFilter searched;
    collector::searchFor(searched, "学校 2");
    long long aloneRows = 0, searchedRows = 0;
    const long long alonePages = walked(alone, aloneRows);
    const long long searchedPages = walked(searched, searchedRows);
    EXPECT_EQ(aloneRows, 1);
    EXPECT_EQ(searchedRows, 1);
    EXPECT_LT(alonePages * 10, searchedPages) << alonePages << " pages against " << searchedPages;
    // No such school: nothing, not every report.
    collector::ReportFilter none;
    none.scope = collector::schoolAlone(*t.db, "没有这个学校");
    long long noneRows = 0;
    EXPECT_LT(walked(none, noneRows), alonePages + 24);
    EXPECT_EQ(noneRows, 0);
}

// A resolver's page within a scope, with thousands of schools in the store: one its school
// uses reads that school's rows, and one only other schools use is answered (with nothing)
// for about what one that does not exist costs, so neither the work nor its time says that
// another campus's resolver exists.
TEST_P(ReportStoreTest, AScopedResolverPageReadsItsSchoolsNotEverySchool) {
    ASSERT_NO_FATAL_FAILURE(fillManySchools());
    const collector::StaffScope scope{collector::StaffScope::Kind::Schools,
                                      {"学校 7", "学校 1234"}, {}, {}};
    collector::ScopeGroups groups;
    ASSERT_TRUE(collector::resolveScope(*t.db, scope, groups)) << t.db->error;
    collector::ReportFilter scoped;
    scoped.scope = groups.ids;
    const auto page = [&](const std::string& address, collector::ResolverPage& out) {
        return pagesOf(GetParam(), *t.db, [&] {
            return collector::queryResolver(*t.db, address, scoped, collector::FlagRule{}, {}, 50,
                                           out);
        });
    };
    // 学校 7 names 10.0.3.53 first, 学校 1234 10.0.2.53; only other schools name 10.0.0.53.
    collector::ResolverPage used, others, none;
    const long long usedPages = page("10.0.3.53", used);
    const long long otherPages = page("10.0.0.53", others);
    const long long nonePages = page("10.9.9.9", none);
    ASSERT_EQ(used.schools.size(), 1u);
    EXPECT_EQ(used.schools[0].key, "学校 7");
    EXPECT_EQ(used.reports, 1);
    EXPECT_TRUE(others.schools.empty());
    EXPECT_EQ(others.reports, 0);
    EXPECT_LE(usedPages, 64) << "pages of a resolver one school of the scope uses";
    EXPECT_LE(otherPages, nonePages + 32)
        << "another campus's resolver " << otherPages << " pages, none " << nonePages;
}

// A school's page with thousands of schools in the store: the school, its window's resolvers
// and its name servers are read by the school's own rows, not by walking the index of every
// school's days by resolver.
TEST_P(ReportStoreTest, ASchoolsPageReadsItsOwnRowsNotEverySchoolsDays) {
    ASSERT_NO_FATAL_FAILURE(fillManySchools());
    std::optional<collector::SchoolRow> school;
    const long long schoolPages = pagesOf(GetParam(), *t.db, [&] {
        school = collector::querySchool(*t.db, "学校 7", {}, collector::FlagRule{});
        return school.has_value();
    });
    ASSERT_TRUE(school);
    EXPECT_EQ(school->reports, 1);
    std::vector<collector::ResolverRow> servers;
    const long long dnsPages = pagesOf(GetParam(), *t.db, [&] {
        return collector::querySchoolDNS(*t.db, "学校 7", {}, collector::FlagRule{}, -1, 64,
                                         servers);
    });
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].server, "10.0.3.53");
    EXPECT_LE(schoolPages, 64) << "pages of one school";
    EXPECT_LE(dnsPages, 64) << "pages of one school's name servers";
    // Over a range of days: the school's own days, not every school's rows of those days.
    collector::ReportFilter days;
    days.firstDay = "2026-01-01";
    servers.clear();
    const long long dayPages = pagesOf(GetParam(), *t.db, [&] {
        return collector::querySchoolDNS(*t.db, "学校 7", days, collector::FlagRule{}, -1, 64,
                                         servers);
    });
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].reports, 1);
    EXPECT_LE(dayPages, 64) << "pages of one school's name servers over a range of days";
}

// count whole reports (as the export reads them back), report n's fields set by fields, stored
// 2000 a batch; then the planner's statistics on PostgreSQL.
void ReportStoreTest::storeMade(int count,
                                const std::function<void(int, collector::CheckedReport&)>& fields) {
    std::vector<StoredReport> batch;
    for (int from = 0; from < count; from += 2000) {
        batch.clear();
        for (int n = from; n < std::min(from + 2000, count); ++n) {
            collector::CheckedReport made;
            fields(n, made);
            std::string raw = "{";
            for (std::size_t f = 0; f < collector::kReportKeys.size(); ++f)
                raw += (f ? ",\"" : "\"") + std::string(collector::kReportKeys[f]) + "\":\"" +
                       made.fields[f] + "\"";
            batch.push_back(collector::prepareReport(makeReport(n).receivedAt, "203.0.113.9",
                                                     raw + "}", made, nullptr, nullptr));
        }
        const collector::BatchResult r = collector::storeBatch(*store, pointers(batch));
        ASSERT_TRUE(r.error.empty()) << r.error;
    }
    if (GetParam() == Engine::Postgres) {
        ASSERT_TRUE(collector::sqlScript(*t.db, "ANALYZE")) << t.db->error;
    }
}

void ReportStoreTest::fillManySchools() {
    // A school a report; four resolvers, each a quarter's.
    storeMade(kReports, [](int n, collector::CheckedReport& fields) {
        fields.fields[0] = "学校 " + std::to_string(n);
        fields.fields[3] = "10.0." + std::to_string(n % 4) + ".53";
    });
}

void ReportStoreTest::fillFiftySchools(const std::vector<std::string>& late) {
    storeMade(kReports + static_cast<int>(late.size()),
              [&late](int n, collector::CheckedReport& fields) {
                  fields.fields[0] = n < kReports ? "学校 " + std::to_string(n % 50)
                                                  : late[static_cast<std::size_t>(n - kReports)];
                  fields.fields[2] = "203.0.113." + std::to_string(n % 200);
                  fields.fields[3] = "10.0.0.53";
                  fields.fields[7] = "218.0.0.189 (电信)";
              });
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ReportStoreTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

}  // namespace
}  // namespace collector_test
