// The collector's settings: from the command line, and from a configuration file of
// "name = value" lines named by --config (the command line wins).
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

struct Options {
    ListenAddress listen;
    std::string certFile;
    std::string keyFile;
    std::string dbFile;
    bool metricsEnabled = false;
    ListenAddress metricsListen;  // plain HTTP; loopback unless an address is given
    // Who may scrape; required for an address other than loopback. Empty: anyone who reaches it.
    std::vector<netcheck::CIDRBlock> metricsAllow;
    // Load balancers that send a PROXY header naming the client; empty: none.
    std::vector<netcheck::CIDRBlock> proxyProtocolFrom;
    // OpenSSL cipher list for TLS 1.2; empty: the built-in profile (given empty is an error).
    std::string tlsCiphers;
    unsigned threads = 2;  // the parser sets the default: the number of cores, at least 2
    std::size_t maxConnections = 4096;
    std::size_t maxConnectionsPerPeer = 512;
    // A lab of a few hundred machines behind one NAT address submits within a minute:
    // 300 at once, then 5 a second.
    double submitRate = 5;
    double submitBurst = 300;
    // Limits count an IPv6 client by this prefix of its address (IPv4 by the whole address).
    int limitIPv6Prefix = 64;
    std::uint64_t dbMaxBytes = 8ULL << 30;
    // Request bodies in flight, all connections together.
    std::uint64_t bodyBudget = 64ULL << 20;
    std::string prefixTableFile;    // "CIDR,label" lines; empty: exits' carriers unknown
    std::string adminPasswordFile;  // from --hash-password; empty: no /admin/ pages
    std::string sessionKeyFile;     // empty: beside the database
    std::string apiTokenFile;       // bearer tokens' hashes; empty: no /api/v1/
    bool hashPassword = false;      // read a password on stdin, print its password-file line
    // Seconds a staff page's queries may run.
    double pageTimeout = 10;
    // Per connection, in seconds: the TLS handshake and the header section from accept; the
    // body; idle between requests; each reply's write.
    unsigned headerTimeout = 10;
    unsigned bodyTimeout = 30;
    unsigned idleTimeout = 30;
    unsigned writeTimeout = 30;
    std::string timeZone;             // IANA name; empty: the machine's zone
    std::string aliasFile;            // "alias,school" lines; empty: none
    std::string publicResolversFile;  // "address,name" lines; empty: none
    FlagRule flagRule;                // when a resolver is marked for fixing
    bool checkConfig = false;         // check every setting and the files they name, then exit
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

ParseOutcome parseOptions(int argc, const char* const* argv, Options& out, std::string& error);

}  // namespace collector
