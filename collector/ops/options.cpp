#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "text.h"

namespace collector {

namespace {

// A default for --help as it would be written: 5, 0.5, 300.
std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool isIPv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(const std::string& text) {
    in6_addr a{};
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "bad --listen value \"" + text + "\": expected [IPv6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!isIPv6(host)) {
            error = "bad --listen value \"" + text + "\": \"" + host + "\" is not an IPv6 address";
            return false;
        }
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "bad --listen value \"" + text + "\": expected ADDR:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!isIPv4(host)) {
            error = "bad --listen value \"" + text + "\": \"" + host +
                    "\" is not an IPv4 address (write IPv6 as [ADDR]:PORT)";
            return false;
        }
    }
    if (!parsePort(port, out.port)) {
        error = "bad --listen value \"" + text + "\": port \"" + port +
                "\" is not a number from 0 to 65535";
        return false;
    }
    out.host = host;
    return true;
}

namespace {

bool parseMetricsAddress(const std::string& text, ListenAddress& out, std::string& error) {
    // A port alone means loopback: metrics are for the machine's own monitoring agent.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        return parseListenAddress("127.0.0.1:" + text, out, error);
    }
    return parseListenAddress(text, out, error);
}

// "CIDR[,CIDR...]"; a bare address is a block of one.
bool parseAllowList(const std::string& text, std::vector<netcheck::CIDRBlock>& out,
                    std::string& error, const std::string& option = "--metrics-allow") {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item(netcheck::trimSpace(text.substr(start, comma - start)));
        start = comma + 1;
        if (item.empty()) continue;
        const bool bare = item.find('/') == std::string::npos;
        const std::string cidr =
            bare ? item + (item.find(':') == std::string::npos ? "/32" : "/128") : item;
        const auto block = netcheck::parseCIDR(cidr);
        if (!block) {
            error = "bad " + option + " value: \"" + item + "\" is not an address or CIDR block";
            return false;
        }
        out.push_back(*block);
    }
    if (out.empty()) {
        error = option + " names no address";
        return false;
    }
    return true;
}

bool loopbackHost(const std::string& host) {
    const auto ip = netcheck::parseIP(host);
    return ip && netcheck::isLoopback(*ip);
}

}  // namespace

std::string installedPublicResolvers() {
    // The build's own data folder, then the Debian package's (which installs under /usr whatever
    // prefix the build was configured with).
    for (const char* path : {NETCHECK_DATADIR "/netcheck-collector/public-resolvers.csv",
                             "/usr/share/netcheck-collector/public-resolvers.csv"}) {
        if (access(path, R_OK) == 0) return path;
    }
    return "";
}

namespace {

// Every setting is taken as text and checked after the parse, so that one run names every
// bad value, not only the first.
struct Faults {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
};

std::string quote(const std::string& text) {
    return "\"" + netcheck::toValidUTF8(text) + "\"";
}

// A whole decimal number from min to max, digits only.
template <class T>
void readWhole(Faults& faults, const char* name, const std::string& text, long long min,
               long long max, T& out) {
    if (text.empty()) return;  // not given: the default stays
    long long value = 0;
    bool ok = text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
    for (char c : text) value = value * 10 + (c - '0');
    if (!ok || value < min || value > max) {
        faults.add(std::string(name) + " " + quote(text) + " is not a whole number from " +
                   std::to_string(min) + " to " + std::to_string(max));
        return;
    }
    out = static_cast<T>(value);
}

// A decimal number from min to max ("0.5", "10", "2e3").
void readReal(Faults& faults, const char* name, const std::string& text, double min, double max,
              double& out) {
    if (text.empty()) return;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const bool ok = end == text.c_str() + text.size() && std::isfinite(value) &&
                    text.find_first_of("xXnN") == std::string::npos && value >= min && value <= max;
    if (!ok) {
        char range[64];
        std::snprintf(range, sizeof range, "from %g to %g", min, max);
        faults.add(std::string(name) + " " + quote(text) + " is not a number " + range);
        return;
    }
    out = value;
}

// A share: "0.5", or a percentage, "50%" or "50 %".
void readShare(Faults& faults, const char* name, const std::string& text, double& out) {
    if (text.empty()) return;
    std::string number = text;
    double scale = 1;
    if (!number.empty() && number.back() == '%') {
        number.pop_back();
        while (!number.empty() && number.back() == ' ') number.pop_back();
        scale = 100;
    }
    double value = -1;
    Faults inner;
    readReal(inner, name, number, 0, scale, value);
    if (!inner.lines.empty() || number.empty()) {
        faults.add(std::string(name) + " " + quote(text) +
                   " is not a share from 0 to 1 (or a percentage, e.g. 50%)");
        return;
    }
    out = value / scale;
}

// A size in bytes, with or without a unit ("64MiB", "500MB", "1000000"), at least min.
void readSize(Faults& faults, const char* name, const std::string& text, std::uint64_t min,
              const char* minText, std::uint64_t& out) {
    if (text.empty()) return;
    std::string bytes = text;
    std::string why;
    try {
        why = CLI::AsSizeValue(false)(bytes);
    } catch (const CLI::Error& e) {  // a unit it does not know is thrown, not returned
        why = e.what();
    }
    Faults inner;
    std::uint64_t value = 0;
    if (why.empty()) readWhole(inner, name, bytes, 0, LLONG_MAX, value);
    if (!why.empty() || !inner.lines.empty() || value < min) {
        faults.add(std::string(name) + " " + quote(text) + " is not a size of at least " + minText +
                   ", such as 64MiB");
        return;
    }
    out = value;
}

}  // namespace

ParseOutcome parseOptions(int argc, const char* const* argv, Options& out, std::string& error) {
    CLI::App app("HTTPS collection service for netcheck reports.", "netcheck-collector");
    app.set_version_flag("--version", std::string("netcheck-collector ") + NETCHECK_VERSION);
    app.set_config("--config", "", "Read settings from FILE: one \"name = value\" line each");
    app.get_formatter()->column_width(34);

    out.threads = std::max(2u, std::thread::hardware_concurrency());
    // Unknown arguments are looked for before missing ones, which CLI11 does the other way
    // round; so extras are allowed here and the required four are checked below.
    app.allow_extras();
    // An unknown name in the file is named like an unknown argument.
    app.allow_config_extras(CLI::config_extras_mode::capture);
    std::string listen;
    std::string metrics;
    app.add_option("--listen", listen,
                   "ADDR:PORT to serve HTTPS on ([ADDR]:PORT for IPv6); required");
    app.add_option("--cert", out.certFile,
                   "Certificate chain, PEM, server certificate first; required");
    app.add_option("--key", out.keyFile, "Private key, PEM, not encrypted; required");
    app.add_option("--db", out.dbFile, "SQLite database file (created when missing); required");
    app.add_option("--metrics-listen", metrics,
                   "PORT or ADDR:PORT for plain-HTTP /metrics and /healthz (PORT alone: "
                   "127.0.0.1); off when not given");
    std::string metricsAllow;
    app.add_option("--metrics-allow", metricsAllow,
                   "CIDR[,CIDR...] of the clients allowed on the metrics listener; required "
                   "when --metrics-listen is not a loopback address");
    std::string proxyFrom;
    app.add_option("--proxy-protocol-from", proxyFrom,
                   "CIDR[,CIDR...] of the load balancers whose connections start with a PROXY "
                   "protocol header (v1 or v2) naming the client; required from them");
    auto* ciphers = app.add_option("--tls-ciphers", out.tlsCiphers,
                                   "OpenSSL cipher list for TLS 1.2 (default: ECDHE and DHE with "
                                   "AES-GCM or ChaCha20-Poly1305 only)");
    // Numbers as text, each checked below (so every bad one is named), defaults shown in --help.
    std::string threads, maxConnections, maxPerPeer, submitRate, submitBurst, ipv6Prefix, dbMax,
        pageTimeout, windowDays, minMismatches, minShare, bodyBudget;
    app.add_option("--threads", threads, "I/O threads")
        ->type_name("N")
        ->default_str(std::to_string(out.threads));
    app.add_option("--max-connections", maxConnections, "Open connections in all at most")
        ->type_name("N")
        ->default_str(std::to_string(out.maxConnections));
    app.add_option("--max-connections-per-peer", maxPerPeer,
                   "Open connections from one address at most")
        ->type_name("N")
        ->default_str(std::to_string(out.maxConnectionsPerPeer));
    app.add_option("--submit-rate", submitRate,
                   "Reports per second one address may send, on average")
        ->type_name("R")
        ->default_str(shortNumber(out.submitRate));
    app.add_option("--submit-burst", submitBurst, "Reports one address may send at once")
        ->type_name("B")
        ->default_str(shortNumber(out.submitBurst));
    app.add_option("--limit-ipv6-prefix", ipv6Prefix,
                   "Count an IPv6 client's limits by this prefix of its address (IPv4: the "
                   "whole address)")
        ->type_name("N")
        ->default_str(std::to_string(out.limitIPv6Prefix));
    app.add_option("--db-max-size", dbMax,
                   "Refuse reports (507) once the database and its log are this large, e.g. 8GiB")
        ->type_name("SIZE")
        ->default_str("8GiB");
    app.add_option("--body-budget", bodyBudget,
                   "Bytes of request bodies all connections together may hold while they arrive; "
                   "past it new bodies answer 503")
        ->type_name("SIZE")
        ->default_str("64MiB");
    app.add_option("--page-timeout", pageTimeout,
                   "Seconds a staff page's queries may run before the page answers 503")
        ->type_name("SECONDS")
        ->default_str(shortNumber(out.pageTimeout));

    struct Deadline {
        const char* name;
        const char* help;
        unsigned& value;
        std::string text;
    } deadlines[] = {
        {"--header-timeout",
         "Seconds a connection has from accept for the TLS handshake and a request's headers",
         out.headerTimeout,
         {}},
        {"--body-timeout", "Seconds a request's body may take to arrive", out.bodyTimeout, {}},
        {"--idle-timeout",
         "Seconds a connection may sit idle between requests",
         out.idleTimeout,
         {}},
        {"--write-timeout", "Seconds a reply may take to be written", out.writeTimeout, {}},
    };
    for (Deadline& d : deadlines)
        app.add_option(d.name, d.text, d.help)
            ->type_name("SECONDS")
            ->default_str(std::to_string(d.value));

    app.add_option("--prefix-table", out.prefixTableFile,
                   "CSV with cidr and label columns naming each exit address's carrier");
    app.add_option("--admin-password-file", out.adminPasswordFile,
                   "Staff password hash (from --hash-password); enables /admin/");
    app.add_option("--session-key-file", out.sessionKeyFile,
                   "Key signing staff sessions, made when missing (default: beside --db)");
    app.add_option("--timezone", out.timeZone,
                   "IANA time zone of the days and times staff see, e.g. Asia/Shanghai "
                   "(default: the machine's)");
    app.add_option("--alias-file", out.aliasFile,
                   "CSV of alias,school lines: names that count as one school");
    auto* publicResolvers =
        app.add_option("--public-resolvers", out.publicResolversFile,
                       "CSV of address,name lines: the well-known public resolvers (default: "
                       "the shipped list; \"\" for none)");
    app.add_option("--flag-window-days", windowDays,
                   "Days (today and those before) a resolver is judged over")
        ->type_name("DAYS")
        ->default_str(std::to_string(out.flagRule.windowDays));
    app.add_option("--flag-min-mismatches", minMismatches,
                   "Mismatches in the window that mark a resolver for fixing, at least")
        ->type_name("N")
        ->default_str(std::to_string(out.flagRule.minMismatches));
    app.add_option("--flag-min-share", minShare,
                   "Share of mismatches among its ok and mismatch reports that marks it, at "
                   "least: 0.5 or 50%")
        ->type_name("SHARE")
        ->default_str(shortNumber(out.flagRule.minShare));
    app.add_option("--api-token-file", out.apiTokenFile,
                   "Bearer tokens' SHA-256 hashes (from hash-token); enables /api/v1/");
    app.add_flag("--hash-password", out.hashPassword,
                 "Read a password from stdin, print the line for --admin-password-file");
    app.add_flag("--check-config", out.checkConfig,
                 "Check every setting and the files they name, print each fault, exit 1 on any");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return ParseOutcome::Done;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return ParseOutcome::Done;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return ParseOutcome::Error;
    }
    Faults faults;
    for (const std::string& extra : app.remaining()) {
        // A name from the file comes without its dashes.
        faults.add(extra.empty() || extra.front() == '-'
                       ? "unknown argument " + quote(extra)
                       : "unknown setting or argument " + quote(extra));
    }
    if (out.hashPassword) {
        if (faults.lines.empty()) return ParseOutcome::Run;
        error = faults.lines.front();
        return ParseOutcome::Error;
    }
    const std::pair<const char*, const std::string*> required[] = {{"--listen", &listen},
                                                                   {"--cert", &out.certFile},
                                                                   {"--key", &out.keyFile},
                                                                   {"--db", &out.dbFile}};
    for (const auto& [name, value] : required) {
        if (value->empty()) faults.add(std::string(name) + " is required");
    }
    readWhole(faults, "--threads", threads, 1, 256, out.threads);
    readWhole(faults, "--max-connections", maxConnections, 1, 10000000, out.maxConnections);
    readWhole(faults, "--max-connections-per-peer", maxPerPeer, 1, 10000000,
              out.maxConnectionsPerPeer);
    readReal(faults, "--submit-rate", submitRate, 0, 1e9, out.submitRate);
    readReal(faults, "--submit-burst", submitBurst, 1, 1e9, out.submitBurst);
    readWhole(faults, "--limit-ipv6-prefix", ipv6Prefix, 1, 128, out.limitIPv6Prefix);
    if (!dbMax.empty()) {
        std::string bytes = dbMax;
        std::string why;
        try {
            why = CLI::AsSizeValue(false)(bytes);
        } catch (const CLI::Error& e) {  // a unit it does not know is thrown, not returned
            why = e.what();
        }
        Faults size;
        std::uint64_t value = 0;
        if (why.empty()) readWhole(size, "--db-max-size", bytes, 1, LLONG_MAX, value);
        if (!why.empty() || !size.lines.empty()) {
            faults.add("--db-max-size " + quote(dbMax) +
                       " is not a size such as 8GiB, 500MB or 1000000");
        } else {
            out.dbMaxBytes = value;
        }
    }
    // Room for at least two bodies of the largest size.
    readSize(faults, "--body-budget", bodyBudget, 2 << 20, "2MiB", out.bodyBudget);
    readReal(faults, "--page-timeout", pageTimeout, 0.01, 3600, out.pageTimeout);
    for (const Deadline& d : deadlines) readWhole(faults, d.name, d.text, 1, 3600, d.value);
    readWhole(faults, "--flag-window-days", windowDays, 1, 365, out.flagRule.windowDays);
    readWhole(faults, "--flag-min-mismatches", minMismatches, 1, 1000000000,
              out.flagRule.minMismatches);
    readShare(faults, "--flag-min-share", minShare, out.flagRule.minShare);
    if (publicResolvers->count() == 0) out.publicResolversFile = installedPublicResolvers();

    std::string why;
    if (!listen.empty() && !parseListenAddress(listen, out.listen, why)) faults.add(why);
    out.metricsEnabled = !metrics.empty();
    if (out.metricsEnabled && !parseMetricsAddress(metrics, out.metricsListen, why)) {
        faults.add("bad --metrics-listen value: " + why);
        out.metricsEnabled = false;
    }
    if (!metricsAllow.empty() && !parseAllowList(metricsAllow, out.metricsAllow, why))
        faults.add(why);
    if (!proxyFrom.empty() &&
        !parseAllowList(proxyFrom, out.proxyProtocolFrom, why, "--proxy-protocol-from"))
        faults.add(why);
    // Metrics are plain HTTP without a login: on an address others can reach, only the named
    // clients may connect.
    if (out.metricsEnabled && out.metricsAllow.empty() && !loopbackHost(out.metricsListen.host)) {
        faults.add("--metrics-listen " + out.metricsListen.host +
                   " is not a loopback address: name the clients allowed to scrape it with "
                   "--metrics-allow CIDR[,CIDR...]");
    }
    if (ciphers->count() > 0 && netcheck::trimSpace(out.tlsCiphers).empty())
        faults.add("--tls-ciphers is empty");
    if (faults.lines.empty()) return ParseOutcome::Run;
    error.clear();
    for (const std::string& line : faults.lines) error += (error.empty() ? "" : "\n") + line;
    return ParseOutcome::Error;
}

std::string sessionKeyPath(const Options& options) {
    if (!options.sessionKeyFile.empty()) return options.sessionKeyFile;
    // A PostgreSQL URI names no folder to keep the key in.
    const std::string_view db = options.dbFile;
    if (db.starts_with("postgresql://") || db.starts_with("postgres://")) return "";
    const std::size_t slash = options.dbFile.rfind('/');
    return slash == std::string::npos ? "admin-session.key"
                                      : options.dbFile.substr(0, slash + 1) + "admin-session.key";
}

}  // namespace collector
