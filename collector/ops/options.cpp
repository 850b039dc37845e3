#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "text.h"

namespace collector {

namespace {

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
                    std::string& error) {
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
            error = "bad --metrics-allow value: \"" + item + "\" is not an address or CIDR block";
            return false;
        }
        out.push_back(*block);
    }
    if (out.empty()) {
        error = "--metrics-allow names no address";
        return false;
    }
    return true;
}

bool loopbackHost(const std::string& host) {
    const auto ip = netcheck::parseIP(host);
    return ip && netcheck::isLoopback(*ip);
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
    auto* ciphers = app.add_option("--tls-ciphers", out.tlsCiphers,
                                   "OpenSSL cipher list for TLS 1.2 (default: ECDHE and DHE with "
                                   "AES-GCM or ChaCha20-Poly1305 only)");
    app.add_option("--threads", out.threads, "I/O threads")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    app.add_option("--max-connections", out.maxConnections, "Open connections in all at most")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections-per-peer", out.maxConnectionsPerPeer,
                   "Open connections from one address at most")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--submit-rate", out.submitRate,
                   "Reports per second one address may send, on average")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--submit-burst", out.submitBurst, "Reports one address may send at once")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 1e9));
    app.add_option("--limit-ipv6-prefix", out.limitIPv6Prefix,
                   "Count an IPv6 client's limits by this prefix of its address (IPv4: the "
                   "whole address)")
        ->capture_default_str()
        ->check(CLI::Range(1, 128));
    app.add_option("--db-max-size", out.dbMaxBytes,
                   "Refuse reports (507) once the database and its log are this large, e.g. 8GiB")
        ->transform(CLI::AsSizeValue(false))
        ->default_str("8GiB");
    app.add_option("--page-timeout", out.pageTimeout,
                   "Seconds a staff page's queries may run before the page answers 503")
        ->capture_default_str()
        ->check(CLI::Range(0.01, 3600.0));

    app.add_option("--prefix-table", out.prefixTableFile,
                   "CSV of CIDR,label lines naming each exit address's carrier");
    app.add_option("--admin-password-file", out.adminPasswordFile,
                   "Staff password hash (from --hash-password); enables /admin/");
    app.add_option("--session-key-file", out.sessionKeyFile,
                   "Key signing staff sessions, made when missing (default: beside --db)");
    app.add_option("--api-token-file", out.apiTokenFile,
                   "Bearer tokens' SHA-256 hashes (from hash-token); enables /api/v1/");
    app.add_flag("--hash-password", out.hashPassword,
                 "Read a password from stdin, print the line for --admin-password-file");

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
    if (!app.remaining().empty()) {
        error = "unknown argument \"" + app.remaining().front() + "\"";
        return ParseOutcome::Error;
    }
    const std::pair<const char*, const std::string*> required[] = {{"--listen", &listen},
                                                                   {"--cert", &out.certFile},
                                                                   {"--key", &out.keyFile},
                                                                   {"--db", &out.dbFile}};
    for (const auto& [name, value] : required) {
        if (out.hashPassword) break;
        if (value->empty()) {
            error = std::string(name) + " is required";
            return ParseOutcome::Error;
        }
    }
    if (out.hashPassword) return ParseOutcome::Run;
    if (!parseListenAddress(listen, out.listen, error)) return ParseOutcome::Error;
    out.metricsEnabled = !metrics.empty();
    if (out.metricsEnabled && !parseMetricsAddress(metrics, out.metricsListen, error)) {
        error = "bad --metrics-listen value: " + error;
        return ParseOutcome::Error;
    }
    if (!metricsAllow.empty() && !parseAllowList(metricsAllow, out.metricsAllow, error))
        return ParseOutcome::Error;
    // Metrics are plain HTTP without a login: on an address others can reach, only the named
    // clients may connect.
    if (out.metricsEnabled && out.metricsAllow.empty() && !loopbackHost(out.metricsListen.host)) {
        error = "--metrics-listen " + out.metricsListen.host +
                " is not a loopback address: name the clients allowed to scrape it with "
                "--metrics-allow CIDR[,CIDR...]";
        return ParseOutcome::Error;
    }
    if (ciphers->count() > 0 && netcheck::trimSpace(out.tlsCiphers).empty()) {
        error = "--tls-ciphers is empty";
        return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}

}  // namespace collector
