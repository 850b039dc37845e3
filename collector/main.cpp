// netcheck-collector: the HTTPS collection service for the netcheck agent. It answers the
// public-address request and stores each submitted report in an SQLite database.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "check_config.h"
#include "commands/commands.h"
#include "diagnosis/local_time.h"
#include "diagnosis/public_resolvers.h"
#include "diagnosis/school_name.h"
#include "ops/file_limit.h"
#include "ops/options.h"
#include "server/api_routes.h"
#include "server/http_server.h"
#include "server/tls_context.h"
#include "storage/pg_schema.h"
#include "storage/report_writer.h"
#include "views/admin_queries.h"
#include "views/admin_routes.h"
#include "views/api_v1.h"

namespace {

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
void reloadPrefixTable(collector::ReportWriter& writer, const std::string& path,
                       std::string& lastHash) {
    auto table = std::make_shared<collector::PrefixTable>();
    std::vector<std::string> errors;
    if (!collector::loadPrefixTable(path, *table, errors)) {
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
    collector::replacePrefixTable(writer, std::move(table));
}

// --hash-password: the password comes on stdin (never argv, which other users can read).
int printPasswordHash() {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return fail("no password on standard input");
    const std::string problem = collector::passwordProblem(password);
    if (!problem.empty()) return fail(problem + "; nothing written");
    const std::string line = collector::hashPassword(password);
    if (line.empty()) return fail("cannot hash the password");
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace collector;
    // Subcommands run instead of the service, with the signals as a shell gave them.
    if (argc > 1 && std::strcmp(argv[1], "export") == 0)
        return runExportCommand(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "hash-token") == 0)
        return runHashTokenCommand(argc - 1, argv + 1);
    // First, before any thread or slow step: a reload or stop sent while the service starts
    // (the database upgrade can take seconds) waits for the server instead of killing it.
    blockServerSignals();
    std::signal(SIGPIPE, SIG_IGN);
    // Files made from here on (the database, its -wal and -shm) are no one's but this account's
    // and its group's; a stricter umask from the caller stays.
    umask(umask(0) | S_IWGRP | S_IRWXO);

    Options options;
    std::string error;
    switch (parseOptions(argc, argv, options, error)) {
        case ParseOutcome::Done:
            return 0;
        case ParseOutcome::Error:
            // --check-config goes on to the files, so that one run names every fault.
            if (options.checkConfig) return checkConfiguration(options, linesOf(error));
            fail(error);
            std::fputs("Run with --help for the options.\n", stderr);
            return 2;
        case ParseOutcome::Run:
            break;
    }
    if (options.hashPassword) return printPasswordHash();
    if (options.checkConfig) return checkConfiguration(options, {});
    const bool postgres = isPostgresUri(options.dbFile);
    if (postgres) {
        if (const std::string problem = postgresUriProblem(options.dbFile); !problem.empty())
            return fail(problem);
        if (!options.adminPasswordFile.empty() && sessionKeyPath(options).empty())
            return fail(kNoSessionKeyFolder);
    }
    // Before any thread: the zone is the process's TZ.
    if (!useTimeZone(options.timeZone, error)) return fail(error);
    // The files the pages read are refused at start as --check-config refuses them; loaded here,
    // before any thread, for the pages to take up.
    SchoolAliases aliases;
    if (!options.aliasFile.empty() && !loadSchoolAliases(options.aliasFile, aliases, error))
        return fail(error);
    PublicResolvers publicResolvers;
    if (!options.publicResolversFile.empty() &&
        !loadPublicResolvers(options.publicResolversFile, publicResolvers, error))
        return fail(error);

    // Connections being refused hold descriptors too, up to kMaxRefusing per listener; both
    // listeners' open connections count in the same caps.
    const std::size_t files = raiseOpenFileLimit();
    const std::size_t reserve = kReservedFiles + kMaxRefusing * (options.metricsEnabled ? 2 : 1) +
                                (options.metricsEnabled ? kMonitoringReserve : 0);
    ConnectionLimits limits;
    limits.maxTotal = connectionCap(files, reserve, options.maxConnections);
    if (limits.maxTotal == 0) {
        return fail("the descriptor limit of " + std::to_string(files) +
                    " leaves too few for connections; at least " +
                    std::to_string(reserve + kMinConnections) + " are needed");
    }
    if (limits.maxTotal < options.maxConnections) {
        std::fprintf(stderr,
                     "netcheck-collector: the descriptor limit of %zu allows %zu connections "
                     "(--max-connections asks for %zu)\n",
                     files, limits.maxTotal, options.maxConnections);
    }
    limits.maxPerPeer = std::min(options.maxConnectionsPerPeer, limits.maxTotal);
    limits.ipv6PrefixBits = options.limitIPv6Prefix;
    BodyBudget bodies;
    bodies.limit = static_cast<std::size_t>(options.bodyBudget);
    RateLimit rate;
    rate.perSecond = options.submitRate;
    rate.burst = options.submitBurst;
    rate.ipv6PrefixBits = options.limitIPv6Prefix;

    TlsContexts tls;
    tls.certFile = options.certFile;
    tls.keyFile = options.keyFile;
    tls.ciphers = options.tlsCiphers;
    if (!loadTlsContext(tls, error)) return fail(error);

    ReportWriter writer;
    WriterSettings storage;
    storage.path = options.dbFile;
    storage.maxDatabaseBytes = static_cast<long long>(options.dbMaxBytes);
    std::string prefixHash;
    if (!options.prefixTableFile.empty()) {
        auto prefixes = std::make_shared<PrefixTable>();
        std::vector<std::string> errors;
        if (!loadPrefixTable(options.prefixTableFile, *prefixes, errors))
            return fail(joined(errors));
        prefixHash = prefixes->contentHash;
        storage.prefixes = std::move(prefixes);
    }
    if (!options.aliasFile.empty())
        storage.aliases = std::make_shared<const SchoolAliases>(std::move(aliases));
    if (!startWriter(writer, storage, error)) return fail(error);

    Metrics metrics;
    Router api;
    addApiRoutes(api, writer, rate, metrics);
    AdminViews admin;
    if (!options.adminPasswordFile.empty()) {
        AdminSettings adminSettings;
        adminSettings.passwordFile = options.adminPasswordFile;
        adminSettings.sessionKeyFile = sessionKeyPath(options);
        adminSettings.dbPath = options.dbFile;
        adminSettings.ipv6PrefixBits = options.limitIPv6Prefix;
        adminSettings.pageTimeLimit =
            std::chrono::milliseconds(static_cast<long long>(options.pageTimeout * 1000));
        adminSettings.flagRule = options.flagRule;
        adminSettings.publicResolvers = publicResolvers;
        if (!startAdminViews(admin, adminSettings, error)) return fail(error);
        addAdminRoutes(api, admin);
    }
    ApiViews apiViews;
    if (!options.apiTokenFile.empty()) {
        ApiSettings apiSettings;
        apiSettings.tokenFile = options.apiTokenFile;
        apiSettings.dbPath = options.dbFile;
        apiSettings.ipv6PrefixBits = options.limitIPv6Prefix;
        apiSettings.rule = options.flagRule;
        apiSettings.pageTimeLimit =
            std::chrono::milliseconds(static_cast<long long>(options.pageTimeout * 1000));
        if (!startApiViews(apiViews, apiSettings, admin, error)) return fail(error);
        addApiV1Routes(api, apiViews);
    }
    Router metricsRoutes;
    addMetricsRoutes(metricsRoutes, writer, metrics, limits);
    // The flagged-resolver count takes a query: on a reader of its own, never on an I/O thread.
    ReadPool metricsReads;
    if (options.metricsEnabled) {
        // Held to the pages' limit, so that it never holds the write-ahead log back for long.
        metricsReads.timeLimit =
            std::chrono::milliseconds(static_cast<long long>(options.pageTimeout * 1000));
        startReadPool(metricsReads, options.dbFile, 1);
        metrics.countFlagged = [&metricsReads, &metrics, rule = options.flagRule] {
            runRead(metricsReads, [&metrics, rule](SqlDb* db) {
                long long flagged = 0;
                if (db != nullptr && queryFlaggedResolvers(*db, rule, flagged))
                    metrics.flaggedResolvers = flagged;
            });
        };
    }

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
    setup.api = &api;
    setup.metricsRoutes = &metricsRoutes;
    setup.tls = &tls;
    setup.limits = &limits;
    setup.bodies = &bodies;
    setup.metrics = &metrics;
    if (!options.prefixTableFile.empty()) {
        setup.reload = [&writer, &prefixHash, path = options.prefixTableFile] {
            reloadPrefixTable(writer, path, prefixHash);
        };
    }
    // The reverse of the start: the server has drained, then the login hashing, the shared
    // staff state, the page readers and the writer (which commits what it still holds) stop
    // before the server's state goes.
    setup.drained = [&] {
        stopHashPool(admin.hashes);
        stopStaffStore(admin.staff);
        stopReadPool(admin.reads);
        stopReadPool(metricsReads);
        stopWriter(writer);
    };
    if (!runServer(setup, error)) return fail(error);
    std::fprintf(stderr, "netcheck-collector: stopped\n");
    return 0;
}
