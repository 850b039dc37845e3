#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "local_time.h"
#include "report_export.h"
#include "sql_connection.h"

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

    // Read-only: a slip in a query can change nothing, and an SQLite file never gets a
    // checkpoint from here (the service keeps the database); in WAL mode this reader never
    // blocks its writer.
    const SqlConnectionPtr db = openSqlConnection(dbPath, SqlAccess::ReadOnly, error);
    if (db == nullptr) return fail(error);

    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::string block;
    for (;;) {
        block.clear();
        // Each query is its own read transaction, so a long export never holds the
        // write-ahead log back from its checkpoints (nor a snapshot on PostgreSQL).
        const BlockOutcome outcome = nextReportBlock(*db, cursor, block);
        if (outcome == BlockOutcome::Failed || outcome == BlockOutcome::NotFound)
            return fail("cannot read the reports of " + dbPath + ": " + db->error);
        if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size())
            return fail(std::string("cannot write: ") + std::strerror(errno));
        if (outcome == BlockOutcome::Done) break;
    }
    if (std::fflush(stdout) != 0) return fail(std::string("cannot write: ") + std::strerror(errno));
    return 0;
}

}  // namespace collector
