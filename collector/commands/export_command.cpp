#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "local_time.h"
#include "report_export.h"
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
    std::string format = "csv";
    std::string zone;
    app.add_option("--db", dbPath, "The collector's SQLite database (opened read-only)")
        ->required();
    app.add_option("--since", since, "Only reports from this local day on (YYYY-MM-DD)");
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
    if (!since.empty() && !validDay(since))
        return fail("--since " + since + " is not a day (YYYY-MM-DD)");

    sqlite3* raw = nullptr;
    // Read-only, so it never runs a checkpoint: the service keeps the database; in WAL
    // mode this reader never blocks its writer.
    if (sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string why = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
        sqlite3_close(raw);
        return fail("cannot open " + dbPath + ": " + why);
    }
    Database db(raw);
    sqlite3_busy_timeout(db.get(), 5000);

    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::string block;
    for (;;) {
        block.clear();
        // Each block is its own read transaction, so a long export never holds the
        // write-ahead log back from its checkpoints.
        const BlockOutcome outcome = nextReportBlock(db.get(), cursor, block);
        if (outcome == BlockOutcome::Failed || outcome == BlockOutcome::NotFound)
            return fail("cannot read the reports of " + dbPath + ": " + sqlite3_errmsg(db.get()));
        if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size())
            return fail(std::string("cannot write: ") + std::strerror(errno));
        if (outcome == BlockOutcome::Done) break;
    }
    if (std::fflush(stdout) != 0) return fail(std::string("cannot write: ") + std::strerror(errno));
    return 0;
}

}  // namespace collector
