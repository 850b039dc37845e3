// The PostgreSQL batch commit timed: each batch's reports sent in a pipeline (what the collector
// does) against one round trip per report, BATCHES batches of SIZE reports each way, each with
// named statements and with unnamed ones (as behind a pooler in transaction mode); then the
// reports' own rows alone, pipelined against multi-row INSERTs, by batch size. Each run makes
// the schema afresh and prints reports per second.
//   pg_batch_bench URI [BATCHES] [SIZE]
// URI: a libpq connection URI of an empty database of the bench's own (its tables are
// dropped between the two runs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "body_codec.h"
#include "pg_schema.h"
#include "postgres_connection.h"
#include "report_store.h"

namespace {

// Compares ways of writing the same made-up reports to PostgreSQL. Its reports come from a running
// number, so every run stores identical rows, one second apart, spread over 300 schools, 40 name
// servers and two carriers. The first part of main passes whole batches to storeBatch with the
// pipeline and pooler choices varied; the second calls insertPipelined or insertMultiRow inside
// one sqlTransaction per batch. Each run connects anew, drops the tables, migrates, builds its
// reports and only then starts the clock, so setup and packBody stay out of the figures. A failure
// at any step ends the program with status 1.
collector::StoredReport report(int n) {
    collector::StoredReport r;
    char at[32];
    std::snprintf(at, sizeof at, "2026-12-17T%02d:%02d:%02d.%03dZ", (n / 3600) % 24, (n / 60) % 60,
                  n % 60, n % 1000);
    r.receivedAt = at;
    r.day = r.receivedAt.substr(0, 10);
    r.peer = "192.0.2." + std::to_string(n % 200);
    r.school = "学校 " + std::to_string(n % 300);
    r.group = collector::schoolGroup(nullptr, r.school);
    r.body = collector::packBody(std::string(1500, 'x') + std::to_string(n));
    r.verdict = static_cast<collector::Verdict>(n % 4);
    r.exitCarrier = n % 2 ? "电信" : "联通";
    r.exitAddress = "203.0.113." + std::to_string(n % 250);
    r.firstDNS = "10.0." + std::to_string(n % 40) + ".53";
    return r;
}

// IF EXISTS lets the same script run on a database that is still empty. A table missing from this
// list would survive into the next run with its rows, so it has to grow with the schema.
const char* const kDrop =
    "DROP TABLE IF EXISTS reports, report_facts, school_groups, school_names, resolvers, exits,"
    " day_counts, school_exits, resolver_days, resolver_totals, store_state, schema_version,"
    " staff_sessions, login_failures";

// The reports' own rows (reports and report_facts) of each batch written two ways inside one
// transaction per batch: the collector's statement once per report in a pipeline, and two
// multi-row INSERTs with the ids taken from the sequence first (three round trips).
const char* const kInsertOne =
    "WITH r AS (INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body, body)"
    " VALUES (?1, ?2, '', '', '', '', '', '', '', '', '', ?3) RETURNING id)"
    " INSERT INTO report_facts SELECT id, ?4, ?5, ?6, ?7, ?8 FROM r RETURNING id";

// Reads all[from] to all[from + size - 1] without a bounds check, and expects the caller to have
// opened the transaction.
bool insertPipelined(collector::SqlConnection& db, const std::vector<collector::StoredReport>& all,
                     std::size_t from, std::size_t size) {
    std::vector<std::vector<collector::SqlParam>> runs;
    for (std::size_t i = from; i < from + size; ++i) {
        const collector::StoredReport& r = all[i];
        // The order is that of ?1 to ?8 in kInsertOne: three values for reports, then five for
        // report_facts. That second INSERT names no columns, so swapping two values here would put
        // them in the wrong columns.
        runs.push_back({collector::sqlText(r.receivedAt), collector::sqlText(r.peer),
                        collector::sqlBlob(r.body), collector::sqlInt(1), collector::sqlInt(0),
                        collector::sqlText(r.exitCarrier), collector::sqlInt(1),
                        collector::sqlInt(1)});
    }
    // Takes the id each run returns, so this way also brings the new ids back to the client, as
    // insertMultiRow does; they are dropped on return.
    std::vector<collector::SqlRows> ids;
    return collector::sqlRunEach(db, kInsertOne, runs, &ids);
}

// Builds the rows of a VALUES clause, with the constants text closing each row: valuesList(2, 3,
// ", ''") gives "(?1, ?2, ?3, ''), (?4, ?5, ?6, '')".
std::string valuesList(std::size_t rows, std::size_t columns, const char* constants) {
    std::string sql;
    // Counts on across rows rather than restarting, so the numbers match one flat parameter vector
    // filled row by row.
    int p = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (std::size_t c = 0; c < columns; ++c) sql += (c ? ", ?" : "?") + std::to_string(++p);
        sql += std::string(constants) + ")";
    }
    return sql;
}

// Has the same bounds and transaction needs as insertPipelined. The ids are fetched before any row
// is written because both INSERTs must name them.
bool insertMultiRow(collector::SqlConnection& db, const std::vector<collector::StoredReport>& all,
                    std::size_t from, std::size_t size) {
    collector::SqlRows ids;
    // nextval runs once per generated row, so this returns size different ids. A sequence does not
    // hand out a value twice, so they cannot clash with ids that other inserts draw from it.
    if (!collector::sqlRun(db,
                           "SELECT nextval(pg_get_serial_sequence('reports', 'id'))"
                           " FROM generate_series(1, ?1)",
                           {collector::sqlInt(static_cast<long long>(size))}, &ids))
        return false;
    std::vector<collector::SqlParam> reports, facts;
    for (std::size_t i = 0; i < size; ++i) {
        const collector::StoredReport& r = all[from + i];
        // Row i of the answer becomes the id of report i in both vectors, which is what ties a
        // report to its facts.
        const long long id = collector::sqlRowInt(ids, i, 0);
        for (const collector::SqlParam& p :
             {collector::sqlInt(id), collector::sqlText(r.receivedAt), collector::sqlText(r.peer),
              collector::sqlBlob(r.body)})
            reports.push_back(p);
        for (const collector::SqlParam& p :
             {collector::sqlInt(id), collector::sqlInt(1), collector::sqlInt(0),
              collector::sqlText(r.exitCarrier), collector::sqlInt(1), collector::sqlInt(1)})
            facts.push_back(p);
    }
    // The four bound columns come first in the list because valuesList puts placeholders before
    // constants; the nine empty strings then fill school to raw_body. A column added here needs a
    // constant too.
    const std::string insertReports =
        "INSERT INTO reports (id, received_at, peer, body, school, local_ip, public_ip,"
        " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body) VALUES " +
        valuesList(size, 4, ", '', '', '', '', '', '', '', '', ''");
    // There is no column list, so the six values rely on the table's own column order. The largest
    // batch, 200 rows, binds 1200 parameters, well under the protocol's limit of 65535.
    const std::string insertFacts = "INSERT INTO report_facts VALUES " + valuesList(size, 6, "");
    return collector::sqlRun(db, insertReports, reports) &&
           collector::sqlRun(db, insertFacts, facts);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pg_batch_bench URI [BATCHES] [SIZE]\n");
        return 2;
    }
    const int batches = argc > 2 ? std::atoi(argv[2]) : 200;
    const int size = argc > 3 ? std::atoi(argv[3]) : 50;
    // Each way with statements prepared under a name, and unnamed as behind a pooler in
    // transaction mode (usePostgresPooler), taken in turn twice.
    const std::pair<bool, bool> ways[] = {{true, false}, {true, true}, {false, false},
                                          {false, true}};
    // Rounds 1 and 5, for example, both run the pipeline with unnamed statements. Because the ways
    // alternate, a slow drift in the server's speed is spread over all four.
    for (int round = 0; round < 8; ++round) {
        const auto [pipeline, pooled] = ways[round % 4];
        // The choice is not tied to a connection, so it is set again in each round and still holds
        // after the loop.
        collector::usePostgresPooler(pooled);
        std::string error;
        collector::PgConnection conn = collector::connectPostgres(argv[1], error);
        if (conn == nullptr) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        collector::PostgresConnection db(std::move(conn));
        collector::ReportStore store(db);
        store.pipeline = pipeline;
        // A failed drop skips the migration. The message joins both error texts because the script
        // reports through db and the migration through error.
        if (!collector::sqlScript(db, kDrop) ||
            !collector::migratePostgres(db, nullptr, nullptr, error)) {
            std::fprintf(stderr, "%s%s\n", error.c_str(), db.error.c_str());
            return 1;
        }
        std::vector<collector::StoredReport> all;
        for (int n = 0; n < batches * size; ++n) all.push_back(report(n));
        const auto started = std::chrono::steady_clock::now();
        for (int b = 0; b < batches; ++b) {
            // Holds pointers into all, which must not grow from here on. With 50 reports a batch,
            // batch 2 covers reports 100 to 149.
            std::vector<const collector::StoredReport*> batch;
            for (int i = 0; i < size; ++i)
                batch.push_back(&all[static_cast<std::size_t>(b * size + i)]);
            const collector::BatchResult r = collector::storeBatch(store, batch);
            if (!r.error.empty()) {
                std::fprintf(stderr, "%s\n", r.error.c_str());
                return 1;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // 10000 reports in 200 batches taking 4 seconds would print 2500 reports/s and 20 ms per
        // batch.
        std::printf("%-9s %-8s %d batches of %d: %.0f reports/s, %.2f ms per batch\n",
                    pipeline ? "pipeline" : "one each", pooled ? "unnamed" : "named", batches,
                    size, batches * size / seconds, seconds * 1000 / batches);
    }
    // The last round, 7, uses ways[3] and leaves the pooler setting on; without this line the runs
    // below would use unnamed statements.
    collector::usePostgresPooler(false);
    // The reports' rows alone, by batch size.
    for (const std::size_t batchSize : {1u, 10u, 50u, 200u}) {
        for (const bool multiRow : {false, true, false, true}) {
            std::string error;
            collector::PgConnection conn = collector::connectPostgres(argv[1], error);
            if (conn == nullptr) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            collector::PostgresConnection db(std::move(conn));
            if (!collector::sqlScript(db, kDrop) ||
                !collector::migratePostgres(db, nullptr, nullptr, error)) {
                std::fprintf(stderr, "%s%s\n", error.c_str(), db.error.c_str());
                return 1;
            }
            // Rounds down to whole batches, so from + batchSize never passes the end of all. The
            // four sizes here all divide 10000; a size of 300 would give 9900.
            const std::size_t total = 10000 / batchSize * batchSize;
            std::vector<collector::StoredReport> all;
            for (std::size_t n = 0; n < total; ++n) all.push_back(report(static_cast<int>(n)));
            const auto started = std::chrono::steady_clock::now();
            for (std::size_t from = 0; from < total; from += batchSize) {
                // The commit falls inside the timed span, so with a batch size of 1 each report
                // pays for a transaction of its own.
                const bool ok = collector::sqlTransaction(db, [&] {
                    return multiRow ? insertMultiRow(db, all, from, batchSize)
                                    : insertPipelined(db, all, from, batchSize);
                });
                if (!ok) {
                    std::fprintf(stderr, "%s\n", db.error.c_str());
                    return 1;
                }
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf("rows only, %-9s batches of %3zu: %.0f reports/s\n",
                        multiRow ? "multi-row" : "pipeline", batchSize,
                        static_cast<double>(total) / seconds);
        }
    }
    return 0;
}
