// The PostgreSQL batch commit timed two ways: each batch's reports sent in one pipeline (what
// the collector does), and one round trip per report. Fills a fresh database (its schema made
// here) with BATCHES batches of SIZE reports each way and prints reports per second.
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
#include "pg_store.h"

namespace {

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

const char* const kDrop =
    "DROP TABLE IF EXISTS reports, report_facts, school_groups, school_names, resolvers, exits,"
    " day_counts, school_exits, resolver_days, resolver_totals, store_state, schema_version";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pg_batch_bench URI [BATCHES] [SIZE]\n");
        return 2;
    }
    const int batches = argc > 2 ? std::atoi(argv[2]) : 200;
    const int size = argc > 3 ? std::atoi(argv[3]) : 50;
    for (const bool pipeline : {true, false, true, false}) {
        std::string error;
        collector::PgConnection conn = collector::connectPostgres(argv[1], error);
        if (conn == nullptr) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        collector::PgStore store;
        collector::openPgStore(store, std::move(conn));
        store.pipeline = pipeline;
        if (!collector::sqlScript(store.db, kDrop) ||
            !collector::migratePostgres(store.db, nullptr, nullptr, error)) {
            std::fprintf(stderr, "%s%s\n", error.c_str(), store.db.error.c_str());
            return 1;
        }
        std::vector<collector::StoredReport> all;
        for (int n = 0; n < batches * size; ++n) all.push_back(report(n));
        const auto started = std::chrono::steady_clock::now();
        for (int b = 0; b < batches; ++b) {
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
        std::printf("%-9s %d batches of %d: %.0f reports/s, %.2f ms per batch\n",
                    pipeline ? "pipeline" : "one each", batches, size, batches * size / seconds,
                    seconds * 1000 / batches);
    }
    return 0;
}
