/*
 * Reads a command line of four required options, each a name followed by its value, into Options.
 * parseOptions walks the pairs, sends the --listen value through parseListenAddress and copies the
 * others as they are; only then does it look for options that were not given. It stops at the
 * first error and puts one message in error. Options may be partly filled by then, so use it only
 * after a true result.
 */
#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>

namespace collector {

const char* const kUsage =
    "usage: netcheck-collector --listen ADDR:PORT --cert FILE --key FILE --db FILE\n"
    "  ADDR is an IP address (IPv6 as [ADDR]:PORT); PORT 0 picks a free port\n";

namespace {

bool isIPv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(const std::string& text) {
    in6_addr a{};
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Accepts 0 to 65535 in at most five digits, so value cannot overflow; port is left alone on
// failure.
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

// An IPv6 host must stand in brackets, which are taken off before it is stored: "[::1]:0" gives
// host "::1" and port 0. out changes only when both halves are valid.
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

// args must not include the program's name, which would be refused as an unknown argument. When an
// option is repeated, the last value wins.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    bool haveListen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        std::string* target = nullptr;
        if (name == "--cert") {
            target = &out.certFile;
        } else if (name == "--key") {
            target = &out.keyFile;
        } else if (name == "--db") {
            target = &out.dbFile;
        } else if (name != "--listen") {
            error = "unknown argument \"" + name + "\"";
            return false;
        }
        // An empty value counts as missing, so an empty member after the loop can stand for an
        // option not given.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = "missing value after " + name;
            return false;
        }
        const std::string& value = args[++i];
        if (target != nullptr) {
            *target = value;
        } else {
            if (!parseListenAddress(value, out.listen, error)) return false;
            // Port 0 is a valid choice, so a flag rather than the port records that --listen was
            // given.
            haveListen = true;
        }
    }
    // Only the first missing option is named, in this order. The file checks rely on out arriving
    // with those members empty.
    if (!haveListen)
        error = "--listen is required";
    else if (out.certFile.empty())
        error = "--cert is required";
    else if (out.keyFile.empty())
        error = "--key is required";
    else if (out.dbFile.empty())
        error = "--db is required";
    else
        return true;
    return false;
}

}  // namespace collector
