// netcheck-collector: the HTTPS collection service for the netcheck agent. It answers the
// public-address request and stores each submitted report in an SQLite or PostgreSQL database.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "check_config.h"
#include "commands/commands.h"
#include "front/front_routes.h"
#include "ingest/submit_routes.h"
#include "ops/file_limit.h"
#include "ops/options.h"
#include "resources.h"
#include "server/http_server.h"
#include "storage/report_writer.h"
#include "storage/postgres_connection.h"
#include "storage/sql_connection.h"
#include "staff/api/api_v1.h"
#include "staff/pages/admin_routes.h"
#include "staff/queries/admin_queries.h"
#include "staff/staff_services.h"

namespace {

using namespace collector;

// Descriptors kept free of connections: the database and its log for the writer, the
// checkpointer and each reader, listeners, the event loop, stdio, certificate reloads.
constexpr std::size_t kReservedFiles = 64;

// On stderr, each line of message on a line of its own.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; start <= text.size(); start = end + 1) {
        end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

void say(const std::string& message) {
    for (const std::string& line : linesOf(message))
        std::fprintf(stderr, "netcheck-collector: %s\n", line.c_str());
    std::fflush(stderr);
}

int fail(const std::string& message) {
    say(message);
    return 1;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// SIGHUP: the prefix table is read and checked whole before the writer gets it; a table with
// any fault leaves the one in use.
void reloadPrefixTable(ReportWriter& writer, const std::string& path, std::string& lastHash) {
    auto table = std::make_shared<PrefixTable>();
    std::vector<std::string> errors;
    if (!loadPrefixTable(path, *table, errors)) {
        say("prefix table reload failed, keeping the table in use:\n" + joined(errors));
        return;
    }
    if (table->contentHash == lastHash) {
        say("prefix table " + path + " is unchanged");
        return;
    }
    lastHash = table->contentHash;
    say("reloaded prefix table " + path + " (" + std::to_string(table->size) +
        " blocks); judging the stored reports anew");
    replacePrefixTable(writer, std::move(table));
}

// export, hash-token and user read their own arguments.
int runOwnArguments(const Options& options) {
    std::vector<const char*> argv;
    for (const std::string& arg : options.commandArgs) argv.push_back(arg.c_str());
    const int argc = static_cast<int>(argv.size());
    switch (options.command) {
        case Command::Export:
            return runExportCommand(argc, argv.data());
        case Command::User:
            return runUserCommand(argc, argv.data());
        default:
            return runHashTokenCommand(argc, argv.data());
    }
}

// Connections being refused hold descriptors too, up to kMaxRefusing per listener; both
// listeners' open connections count in the same caps.
bool connectionLimits(const Options& options, ConnectionLimits& limits, std::string& error) {
    const std::size_t files = raiseOpenFileLimit();
    const std::size_t reserve = kReservedFiles + kMaxRefusing * (options.metricsEnabled ? 2 : 1) +
                                (options.metricsEnabled ? kMonitoringReserve : 0);
    limits.maxTotal = connectionCap(files, reserve, options.maxConnections);
    if (limits.maxTotal == 0) {
        error = "the descriptor limit of " + std::to_string(files) +
                " leaves too few for connections; at least " +
                std::to_string(reserve + kMinConnections) + " are needed";
        return false;
    }
    if (limits.maxTotal < options.maxConnections) {
        say("the descriptor limit of " + std::to_string(files) + " allows " +
            std::to_string(limits.maxTotal) + " connections (--max-connections asks for " +
            std::to_string(options.maxConnections) + ")");
    }
    limits.maxPerPeer = std::min(options.maxConnectionsPerPeer, limits.maxTotal);
    limits.ipv6PrefixBits = options.limitIPv6Prefix;
    return true;
}

// The rule as configured, with the public resolvers it tells apart: pages, API and metrics
// judge alike.
FlagRule flagRuleOf(const Options& options, const Resources& resources) {
    FlagRule rule = options.flagRule;
    rule.publicResolvers = std::make_shared<const PublicResolvers>(resources.publicResolvers);
    return rule;
}

bool startWriterWith(const Options& options, Resources& resources, ReportWriter& writer,
                     std::string& error) {
    WriterSettings storage;
    storage.path = options.dbFile;
    storage.maxDatabaseBytes = static_cast<long long>(options.dbMaxBytes);
    storage.prefixes = resources.prefixes;
    storage.retentionDays = options.reportRetentionDays;
    if (!options.aliasFile.empty())
        storage.aliases = std::make_shared<const SchoolAliases>(std::move(resources.aliases));
    storage.flagRule = flagRuleOf(options, resources);
    storage.newNamesPerClient = options.newNamesPerClient;
    storage.ipv6PrefixBits = options.limitIPv6Prefix;
    return startWriter(writer, storage, error);
}

std::chrono::milliseconds pageTimeLimit(const Options& options) {
    return std::chrono::milliseconds(static_cast<long long>(options.pageTimeout * 1000));
}

// The staff pages and the API, each when what signs in is named (the password file or the
// named accounts; the token file), on one set of services.
bool startStaff(const Options& options, const Resources& resources, Router& routes,
                StaffServices& staff, std::string& error) {
    StaffSettings settings;
    settings.dbPath = options.dbFile;
    settings.readPath = options.dbRead;
    settings.passwordFile = options.adminPasswordFile;
    settings.accounts = options.staffAccounts;
    if (!options.adminPasswordFile.empty() || options.staffAccounts)
        settings.sessionKeyFile = sessionKeyPath(options);
    settings.tokenFile = options.apiTokenFile;
    settings.pageTimeLimit = pageTimeLimit(options);
    settings.flagRule = flagRuleOf(options, resources);
    settings.publicResolvers = resources.publicResolvers;
    settings.hashCost.memoryKiB = options.passwordHashMemory;
    settings.auditRetentionDays = options.auditRetentionDays;
    if (!startStaffServices(staff, settings, error)) return false;
    if (staff.pages) addAdminRoutes(routes, staff);
    if (staff.api) addApiV1Routes(routes, staff);
    return true;
}

// The flagged-resolver count takes a query: on a reader of its own, never on an I/O thread,
// held to the pages' limit so that it never holds the write-ahead log back for long.
void countFlaggedResolvers(const Options& options, const Resources& resources, ReadPool& reads,
                           Metrics& metrics) {
    reads.timeLimit = pageTimeLimit(options);
    startReadPool(reads, options.dbRead.empty() ? options.dbFile : options.dbRead, 1);
    metrics.countFlagged = [&reads, &metrics, rule = flagRuleOf(options, resources)] {
        runRead(reads, [&metrics, rule](SqlConnection* db) {
            std::vector<ResolverStateRow> rows;
            long long total = 0, flagged = 0;
            if (db == nullptr || !queryResolverStates(*db, rule, kMaxResolverStates,
                                                      kResolverLabelBytes, rows, total, flagged))
                return;
            std::vector<ResolverStateSeries> series;
            for (ResolverStateRow& r : rows)
                series.push_back({std::move(r.school), std::move(r.resolver), stateCode(r.state)});
            // The count covers the pairs past the cut too. It changes with the series, under
            // the lock a scrape renders both in, so that no scrape shows one new, one old.
            std::lock_guard<std::mutex> lock(metrics.mutex);
            metrics.flaggedResolvers = flagged;
            metrics.resolverStates = std::move(series);
            metrics.resolverStatesOmitted =
                total - static_cast<long long>(metrics.resolverStates.size());
        });
    };
}

struct Service {
    Resources resources;
    ConnectionLimits limits;
    BodyBudget bodies;
    RateLimit rate;
    ReportWriter writer;
    StoreHealth health;
    Metrics metrics;
    Router api;
    StaffServices staff;
    FrontViews front;
    Router metricsRoutes;
    ReadPool metricsReads;
    std::string prefixHash;
};

ServerSetup serverSetup(const Options& options, Service& service) {
    ServerSetup setup;
    setup.listen = {options.listen.host, options.listen.port};
    setup.metricsEnabled = options.metricsEnabled;
    setup.metricsListen = {options.metricsListen.host, options.metricsListen.port};
    setup.metricsAllow = options.metricsAllow;
    setup.proxyProtocolFrom = options.proxyProtocolFrom;
    setup.threads = options.threads;
    setup.times = {
        std::chrono::seconds(options.headerTimeout), std::chrono::seconds(options.bodyTimeout),
        std::chrono::seconds(options.idleTimeout), std::chrono::seconds(options.writeTimeout)};
    setup.api = &service.api;
    setup.metricsRoutes = &service.metricsRoutes;
    setup.tls = &service.resources.tls;
    setup.limits = &service.limits;
    service.bodies.limit = static_cast<std::size_t>(options.bodyBudget);
    setup.bodies = &service.bodies;
    setup.metrics = &service.metrics;
    if (!options.prefixTableFile.empty()) {
        setup.reload = [&service, path = options.prefixTableFile] {
            reloadPrefixTable(service.writer, path, service.prefixHash);
        };
    }
    // The reverse of the start: the server has drained, then the download shelf, the staff
    // services, the metrics' reader and the report writer (which commits what it still holds)
    // stop before the server's state goes.
    setup.drained = [&service] {
        stopShelf(service.front.shelf);
        stopStaffServices(service.staff);
        stopReadPool(service.metricsReads);
        stopStoreHealth(service.health);
        stopWriter(service.writer);
    };
    return setup;
}

int serve(const Options& options) {
    Service s;
    const LoadOutcome loaded = loadResources(options, LoadMode::Start, s.resources);
    for (const std::string& warning : loaded.warnings) say(warning);
    if (!loaded.faults.empty()) return fail(joined(loaded.faults));
    say("certificate " + options.certFile + " " +
        describeCertificate(currentCertificate(s.resources.tls), std::time(nullptr)));
    std::string error;
    if (!connectionLimits(options, s.limits, error)) return fail(error);
    s.rate.perSecond = options.submitRate;
    s.rate.burst = options.submitBurst;
    s.prefixHash = s.resources.prefixes ? s.resources.prefixes->contentHash : "";
    if (!startWriterWith(options, s.resources, s.writer, error)) return fail(error);
    s.metrics.certificateNotAfter = &s.resources.tls.notAfter;
    startStoreHealth(s.health, options.dbFile);
    addApiRoutes(s.api, s.writer, s.health, s.rate, s.metrics);
    startFrontViews(s.front, options.downloadsDir, !options.adminPasswordFile.empty());
    addFrontRoutes(s.api, s.front);
    if (!startStaff(options, s.resources, s.api, s.staff, error)) return fail(error);
    addMetricsRoutes(s.metricsRoutes, s.writer, s.health, s.metrics, s.limits);
    if (options.metricsEnabled)
        countFlaggedResolvers(options, s.resources, s.metricsReads, s.metrics);
    if (!runServer(serverSetup(options, s), error)) return fail(error);
    say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // First, before any thread or slow step: a reload or stop sent while the service starts
    // (the database upgrade can take seconds) waits for the server instead of killing it.
    blockServerSignals();
    std::signal(SIGPIPE, SIG_IGN);
    // Files made from here on (the database, its -wal and -shm) are no one's but this account's
    // and its group's; a stricter umask from the caller stays.
    umask(umask(0) | S_IWGRP | S_IRWXO);

    Options options;
    std::string error;
    const ParseOutcome parsed = parseOptions(argc, argv, options, error);
    if (parsed == ParseOutcome::Done) return 0;
    // Before any connection is made: a pooler in front decides how statements are sent.
    usePostgresPooler(options.dbPooler == "transaction");
    // A check goes on to the files after bad settings, so that one run names every fault.
    if (options.command == Command::CheckConfig)
        return checkConfiguration(
            options, parsed == ParseOutcome::Error ? linesOf(error) : std::vector<std::string>{});
    if (parsed == ParseOutcome::Error) {
        fail(error);
        std::fputs("Run with --help for the options.\n", stderr);
        return 2;
    }
    switch (options.command) {
        case Command::HashPassword:
            return runHashPasswordCommand(options.passwordOutput, options.passwordGroup);
        case Command::Export:
        case Command::HashToken:
        case Command::User:
            // With the signals as a shell gave them.
            unblockServerSignals();
            return runOwnArguments(options);
        default:
            return serve(options);
    }
}
