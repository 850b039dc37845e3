// The rows of the settings table. A new setting is one row here, its Options member, and its
// paragraph in netcheck-collector(8) and collector.conf(5) (ManPages.MatchTheCollectorsOptions
// fails until both describe it).
#include <algorithm>
#include <thread>

#include "settings_table.h"

namespace collector {

namespace {

// The parts of the service, as --help groups their settings.
constexpr const char* kServer = "Server (listeners, TLS, metrics)";
// addSettings hands a row's part to CLI11 as the option's group, and rows with equal text come
// under one heading, so a row names one of these constants instead of spelling the heading again.
// A row with no part would still be read, but CLI11 leaves options with an empty group out of
// --help.
constexpr const char* kLimits = "Limits";
constexpr const char* kStorage = "Storage";
constexpr const char* kVerdicts = "Verdicts";
constexpr const char* kStaff = "Staff pages (/admin/)";
// The part only sorts --help: readSettings and readSetting do not look at it, so moving a row to
// another heading leaves its reading and storing alone.
constexpr const char* kApi = "API for scripts (/api/v1/)";

// A row leaves out what keeps Setting's default: without kind it is Text, without required it is
// optional. Designated initializers have to follow the order of Setting's members, or the row does
// not compile. Each row needs a store, since readSettings calls it without a null check, and the
// lambdas capture nothing because store is a plain function pointer. Whole and Number rows must
// give max: left out, it is 0, and readWhole and readNumber would refuse everything above that. A
// Share row is held to 0 to 1 whatever its min and max.
const std::vector<Setting> kSettings = {
    {.name = "listen", .kind = Kind::Listen, .valueName = "ADDR:PORT", .required = true,
     .part = kServer, .help = "ADDR:PORT to serve HTTPS on ([ADDR]:PORT for IPv6)",
     .store = [](Options& o, const Value& v) { o.listen = v.address; }},
    {.name = "cert", .valueName = "FILE", .required = true, .part = kServer,
     .help = "Certificate chain, PEM, server certificate first",
     .store = [](Options& o, const Value& v) { o.certFile = v.text; }},
    {.name = "key", .valueName = "FILE", .required = true, .part = kServer,
     .help = "Private key, PEM, not encrypted; others may not read it (mode 0600 or 0640)",
     .store = [](Options& o, const Value& v) { o.keyFile = v.text; }},
    {.name = "metrics-listen", .kind = Kind::MetricsListen, .valueName = "PORT|ADDR:PORT",
     .part = kServer,
     .help = "Plain-HTTP /metrics and /healthz (PORT alone: 127.0.0.1); off when not given",
     .store = [](Options& o, const Value& v) {
         // This row has no default, and readSettings skips empty text of any kind but Text, so
         // this runs only when a listener was asked for and its address could be read. Otherwise
         // the flag stays false, and checkTogether does not ask for --metrics-allow.
         o.metricsEnabled = true;
         o.metricsListen = v.address;
     }},
    {.name = "metrics-allow", .kind = Kind::Blocks, .valueName = "CIDR[,CIDR...]",
     .part = kServer,
     .help = "Clients allowed on the metrics listener; required when --metrics-listen is not a "
             "loopback address",
     .store = [](Options& o, const Value& v) { o.metricsAllow = v.blocks; }},
    {.name = "proxy-protocol-from", .kind = Kind::Blocks, .valueName = "CIDR[,CIDR...]",
     .part = kServer,
     .help = "Load balancers whose connections start with a PROXY protocol header (v1 or v2) "
             "naming the client; required from them",
     .store = [](Options& o, const Value& v) { o.proxyProtocolFrom = v.blocks; }},
    {.name = "tls-ciphers", .valueName = "LIST", .emptyRefused = true, .part = kServer,
     .help = "OpenSSL cipher list for TLS 1.2 (default: ECDHE and DHE with AES-GCM or "
             "ChaCha20-Poly1305 only)",
     .store = [](Options& o, const Value& v) { o.tlsCiphers = v.text; }},
    {.name = "threads", .kind = Kind::Whole, .valueName = "N",
     .defaultText = std::to_string(std::max(2u, std::thread::hardware_concurrency())), .min = 1,
     .max = 256, .part = kServer, .help = "I/O threads (default: the cores, at least 2)",
     .store = [](Options& o, const Value& v) { o.threads = static_cast<unsigned>(v.whole); }},

    {.name = "max-connections", .kind = Kind::Whole, .valueName = "N", .defaultText = "4096",
     .min = 1, .max = 10000000, .part = kLimits, .help = "Open connections in all at most",
     .store = [](Options& o, const Value& v) {
         // readWhole has already held the number to this row's 1 to 10000000, so the cast loses
         // nothing. Before raising a row's max, check that the member's type still holds it.
         o.maxConnections = static_cast<std::size_t>(v.whole);
     }},
    {.name = "max-connections-per-peer", .kind = Kind::Whole, .valueName = "N",
     .defaultText = "512", .min = 1, .max = 10000000, .part = kLimits,
     .help = "Open connections from one address at most",
     .store = [](Options& o, const Value& v) {
         // With the defaults, eight addresses at their limit of 512 use up the 4096 connections
         // allowed in all.
         o.maxConnectionsPerPeer = static_cast<std::size_t>(v.whole);
     }},
    // A lab of a few hundred machines behind one NAT address submits within a minute: 300 at
    // once, then 5 a second.
    {.name = "submit-rate", .kind = Kind::Number, .valueName = "R", .defaultText = "5", .min = 0,
     .max = 1e9, .part = kLimits, .help = "Reports per second one address may send, on average",
     .store = [](Options& o, const Value& v) { o.submitRate = v.number; }},
    {.name = "submit-burst", .kind = Kind::Number, .valueName = "B", .defaultText = "300",
     .min = 1, .max = 1e9, .part = kLimits, .help = "Reports one address may send at once",
     .store = [](Options& o, const Value& v) { o.submitBurst = v.number; }},
    {.name = "limit-ipv6-prefix", .kind = Kind::Whole, .valueName = "N", .defaultText = "64",
     .min = 1, .max = 128, .part = kLimits,
     .help = "Count an IPv6 client's limits by this prefix of its address (IPv4: the whole "
             "address)",
     .store = [](Options& o, const Value& v) { o.limitIPv6Prefix = static_cast<int>(v.whole); }},

    {.name = "db", .valueName = "FILE|URI", .required = true, .part = kStorage,
     .help = "SQLite database file (created when missing), or a PostgreSQL URI",
     .store = [](Options& o, const Value& v) { o.dbFile = v.text; }},
    {.name = "db-max-size", .kind = Kind::Size, .valueName = "SIZE", .defaultText = "8GiB",
     .part = kStorage,
     .help = "Refuse reports (507) once the database and its log are this large, e.g. 8GiB",
     .store = [](Options& o, const Value& v) {
         // readSize has turned the text into plain bytes, 8GiB into 8589934592, and refuses 0 and
         // negative sizes, so the cast to unsigned cannot wrap. The row gives no min because
         // readSize has a lower bound of 1 byte itself.
         o.dbMaxBytes = static_cast<std::uint64_t>(v.whole);
     }},

    {.name = "prefix-table", .valueName = "FILE", .part = kVerdicts,
     .help = "CSV with cidr and label columns naming each exit address's carrier",
     .store = [](Options& o, const Value& v) { o.prefixTableFile = v.text; }},
    {.name = "timezone", .valueName = "ZONE", .part = kVerdicts,
     .help = "IANA time zone of the days and times staff see, e.g. Asia/Shanghai (default: the "
             "machine's)",
     .store = [](Options& o, const Value& v) { o.timeZone = v.text; }},
    {.name = "alias-file", .valueName = "FILE", .part = kVerdicts,
     .help = "CSV of alias,school lines: names that count as one school",
     .store = [](Options& o, const Value& v) { o.aliasFile = v.text; }},
    {.name = "public-resolvers", .valueName = "FILE", .defaultText = installedPublicResolvers(),
     .part = kVerdicts,
     .help = "CSV of address,name lines: the well-known public resolvers (default: the shipped "
             "list; \"\" for none)",
     .store = [](Options& o, const Value& v) { o.publicResolversFile = v.text; }},
    {.name = "flag-window-days", .kind = Kind::Whole, .valueName = "DAYS", .defaultText = "7",
     .min = 1, .max = 365, .part = kVerdicts,
     .help = "Days (today and those before) a resolver is judged over",
     .store = [](Options& o, const Value& v) {
         // The three flag rows each set their own member of flagRule, so their order does not
         // matter; a row that assigned the whole rule would undo the others.
         o.flagRule.windowDays = static_cast<int>(v.whole);
     }},
    {.name = "flag-min-mismatches", .kind = Kind::Whole, .valueName = "N", .defaultText = "3",
     .min = 1, .max = 1000000000, .part = kVerdicts,
     .help = "Mismatches in the window that mark a resolver for fixing, at least",
     .store = [](Options& o, const Value& v) { o.flagRule.minMismatches = v.whole; }},
    {.name = "flag-min-share", .kind = Kind::Share, .valueName = "SHARE", .defaultText = "0.5",
     .part = kVerdicts,
     .help = "Share of mismatches among its ok and mismatch reports that marks it, at least: "
             "0.5 or 50%",
     .store = [](Options& o, const Value& v) { o.flagRule.minShare = v.number; }},

    {.name = "admin-password-file", .valueName = "FILE", .part = kStaff,
     .help = "Staff password hash (from hash-password); enables /admin/",
     .store = [](Options& o, const Value& v) { o.adminPasswordFile = v.text; }},
    {.name = "session-key-file", .valueName = "FILE", .part = kStaff,
     .help = "Key signing staff sessions, made when missing (default: beside --db)",
     .store = [](Options& o, const Value& v) { o.sessionKeyFile = v.text; }},
    {.name = "page-timeout", .kind = Kind::Number, .valueName = "SECONDS", .defaultText = "10",
     .min = 0.01, .max = 3600, .part = kStaff,
     .help = "Seconds a staff page's queries may run before the page answers 503",
     .store = [](Options& o, const Value& v) { o.pageTimeout = v.number; }},

    {.name = "api-token-file", .valueName = "FILE", .part = kApi,
     .help = "Bearer tokens' SHA-256 hashes (from hash-token); enables /api/v1/",
     .store = [](Options& o, const Value& v) { o.apiTokenFile = v.text; }},
};

}  // namespace

// Returns the same vector on each call, so parseOptions can match a row to its text and its CLI11
// option by index alone. The vector is built during static initialization, when the defaults of
// threads and public-resolvers are worked out too, so another file's static object must not call
// this from its constructor: it could find the table still empty.
const std::vector<Setting>& settingsTable() {
    return kSettings;
}

}  // namespace collector
