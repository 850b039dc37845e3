#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "local_time.h"
#include "pg_handles.h"
#include "pg_schema.h"
#include "report_export.h"
#include "sql_db.h"
#include "sqlite_handles.h"

namespace collector {

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "netcheck-collector export: %s\n", message.c_str());
    return 1;
}

}  // namespace

int runExportCommand(int argc, const char* const* argv) {
    CLI::App app("Write every stored report to standard output, as /admin/export.csv gives it.",
                 "netcheck-collector export");
    std::string dbPath;
    std::string since;
    long long after = 0;
    std::string format = "csv";
    std::string zone;
    app.add_option("--db", dbPath,
                   "The collector's SQLite database (opened read-only), or its PostgreSQL URI")
        ->required();
    app.add_option("--since", since, "Only reports from this local day on (YYYY-MM-DD)");
    app.add_option("--after", after, "Only reports after this id, as the API's after= takes it")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--format", format, "csv or jsonl")
        ->capture_default_str()
        ->check(CLI::IsMember({"csv", "jsonl"}));
    app.add_option("--timezone", zone,
                   "IANA zone of the times and days, as the service's timezone setting "
                   "(default: the machine's)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    std::string error;
    if (!useTimeZone(zone, error)) return fail(error);
    ReportCursor cursor;
    parseExportFormat(format, cursor.format);
    cursor.filter.firstDay = since;
    cursor.afterId = after;
    if (!since.empty() && !validDay(since))
        return fail("--since " + since + " is not a day (YYYY-MM-DD)");

    Database sqlite;
    PgConnection pg;
    SqlDb db;
    if (isPostgresUri(dbPath)) {
        if (const std::string problem = postgresUriProblem(dbPath); !problem.empty())
            return fail(problem);
        pg = connectPostgres(dbPath, error);
        if (pg == nullptr) return fail(error);
        // Only reads: a slip in a query can change nothing.
        db.pg = pg.get();
        if (!sqlScript(db, "SET default_transaction_read_only = on"))
            return fail("cannot read the reports of " + dbPath + ": " + db.error);
    } else {
        sqlite3* raw = nullptr;
        // Read-only, so it never runs a checkpoint: the service keeps the database; in WAL
        // mode this reader never blocks its writer.
        if (sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            const std::string why = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
            sqlite3_close(raw);
            return fail("cannot open " + dbPath + ": " + why);
        }
        sqlite.reset(raw);
        sqlite3_busy_timeout(sqlite.get(), 5000);
        db.sqlite = sqlite.get();
    }
    // The statements go before the connection that holds them.
    struct DropStatements {
        SqlDb& db;
        ~DropStatements() { db.sqliteStatements.clear(); }
    } dropStatements{db};

    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::string block;
    for (;;) {
        block.clear();
        // Each query is its own read transaction, so a long export never holds the
        // write-ahead log back from its checkpoints (nor a snapshot on PostgreSQL).
        const BlockOutcome outcome = nextReportBlock(db, cursor, block);
        if (outcome == BlockOutcome::Failed || outcome == BlockOutcome::NotFound)
            return fail("cannot read the reports of " + dbPath + ": " + db.error);
        if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size())
            return fail(std::string("cannot write: ") + std::strerror(errno));
        if (outcome == BlockOutcome::Done) break;
    }
    if (std::fflush(stdout) != 0) return fail(std::string("cannot write: ") + std::strerror(errno));
    return 0;
}

}  // namespace collector
