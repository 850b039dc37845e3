// The collector's settings: from the command line, and from a configuration file of
// "name = value" lines named by --config (the command line wins). Each setting is one row of
// the table in settings_table.cpp; parsing, --help and the defaults come from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flag_rule.h"
#include "ip_text.h"

namespace collector {

struct ListenAddress {
    std::string host;  // an IP literal, without brackets
    int port = 0;      // 0: any free port, chosen by the kernel
};

// What a run does: serve, or one of the subcommands instead.
enum class Command { Serve, CheckConfig, HashPassword, Export, HashToken, User };

// The defaults are the table's, set by parseOptions.
struct Options {
    Command command = Command::Serve;
    // Server: listeners, TLS, the metrics listener.
    ListenAddress listen;
    std::string certFile;
    std::string keyFile;
    bool metricsEnabled = false;
    ListenAddress metricsListen;  // plain HTTP; loopback unless an address is given
    // Who may scrape; required for an address other than loopback. Empty: anyone who reaches it.
    std::vector<netcheck::CIDRBlock> metricsAllow;
    // Load balancers that send a PROXY header naming the client; empty: none.
    std::vector<netcheck::CIDRBlock> proxyProtocolFrom;
    // OpenSSL cipher list for TLS 1.2; empty: the built-in profile (given empty is an error).
    std::string tlsCiphers;
    unsigned threads = 0;
    // Limits.
    std::size_t maxConnections = 0;
    std::size_t maxConnectionsPerPeer = 0;
    double submitRate = 0;
    double submitBurst = 0;
    // Limits count an IPv6 client by this prefix of its address (IPv4 by the whole address).
    int limitIPv6Prefix = 0;
    long long newNamesPerClient = 0;  // new school names per client and hour (0: no cap)
    // Per connection, in seconds: the TLS handshake and the header section from accept; the
    // body; idle between requests; each reply's write.
    // Request bodies in flight, all connections together, in bytes.
    std::uint64_t bodyBudget = 0;
    unsigned headerTimeout = 0;
    unsigned bodyTimeout = 0;
    unsigned idleTimeout = 0;
    unsigned writeTimeout = 0;
    // Storage.
    std::string dbFile;
    std::uint64_t dbMaxBytes = 0;
    // Reports of local days older than this are deleted (0: never).
    int reportRetentionDays = 0;
    // A replica the staff's reads go to (empty: dbFile).
    std::string dbRead;
    // "none", or "transaction": a pooler in transaction mode is in front of PostgreSQL.
    std::string dbPooler = "none";
    // Verdicts and staff views.
    std::string prefixTableFile;    // "CIDR,label" lines; empty: exits' carriers unknown
    std::string timeZone;             // IANA name; empty: the machine's
    std::string aliasFile;            // "alias,school" lines; empty: none
    std::string publicResolversFile;  // "address,name" lines; empty: none
    FlagRule flagRule;                // when a resolver is marked for fixing
    std::string adminPasswordFile;  // from hash-password; empty: /admin/ only for staffAccounts
    bool staffAccounts = false;     // /admin/ for the named accounts, without a password file
    unsigned passwordHashMemory = 0;  // KiB of an Argon2id hash written at login
    int auditRetentionDays = 0;
    std::string sessionKeyFile;     // empty: beside the database
    double pageTimeout = 0;         // seconds a staff page's queries may run
    std::string apiTokenFile;       // bearer tokens' hashes; empty: no /api/v1/
    std::string downloadsDir;       // the agent builds the front page offers; empty: none
    // hash-password: where to write the line (empty: stdout), and the group that may read it.
    std::string passwordOutput;
    std::string passwordGroup;
    // export and hash-token: their own arguments, the subcommand's name first.
    std::vector<std::string> commandArgs;
};

// Where the package puts the shipped list of public resolvers, if it is there: the default of
// --public-resolvers.
std::string installedPublicResolvers();

// Parses "ADDR:PORT" (IPv6 as "[ADDR]:PORT"); ADDR must be an IPv4 or IPv6 literal and PORT a
// decimal number up to 65535. On failure returns false and says why in error.
bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& error);

enum class ParseOutcome {
    Run,    // options filled in
    Done,   // --help or --version was answered on stdout
    Error,  // error says why: one line per fault, every fault found
};

// The staff session key: --session-key-file, or admin-session.key beside the database; empty
// for a PostgreSQL --db without --session-key-file.
std::string sessionKeyPath(const Options& options);

// The command line: the service's settings, or a subcommand (check-config, hash-password,
// export, hash-token; --check-config and --hash-password as before). out.command says which,
// also on Error, so that a check can go on to the files.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& out, std::string& error);

}  // namespace collector
