/*
 * Turns the text of one setting into a checked Value, or adds a fault that names the option and
 * what it expects. readSetting picks a reader by the setting's kind; the reader fills the matching
 * member of Value, or adds one fault and returns false. Whole numbers and sizes end in readWhole,
 * decimals and shares in realIn, and both listen kinds in parseListenAddress, which needs no table
 * row and reports through its own error string. No state is kept between calls: the caller owns
 * the Value and the Faults.
 */
#include "settings_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "text.h"

namespace collector {

namespace {

// inet_pton takes literals only and looks no name up, so "localhost" fails here. It returns 1 for
// a match and 0 for text it cannot read.
bool isIPv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(const std::string& text) {
    in6_addr a{};
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool parsePort(const std::string& text, int& port) {
    // Five characters hold at most 99999, so the sum below cannot overflow an int. Leading zeros
    // count towards the five: "00080" is port 80, "000080" is refused.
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

// out changes only on success: parsePort writes the port as its last step, and the host follows
// once that has passed.
bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
    std::string host;
    std::string port;
    // The brackets keep the colons of an IPv6 address apart from the one before the port. In
    // "[::1]:8443" close is 4, the host is the three characters from 1, and the port starts at 6.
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
        // The last colon splits, so "::1:80" gives the host "::1", which fails as IPv4 and brings
        // the hint about brackets.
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

std::string quote(const std::string& text) {
    return "\"" + netcheck::toValidUTF8(text) + "\"";
}

std::string optionName(const Setting& setting) {
    return std::string("--") + setting.name;
}

// Takes digits only: a sign, a space or a decimal point is refused, and so is text over 18
// characters. Both ends of the range are allowed.
bool readWhole(const Setting& s, const std::string& text, Value& value, Faults& faults) {
    const auto min = static_cast<long long>(s.min);
    const auto max = static_cast<long long>(s.max);
    long long number = 0;
    bool ok = !text.empty() && text.size() <= 18 &&
              text.find_first_not_of("0123456789") == std::string::npos;
    for (char c : text) number = number * 10 + (c - '0');
    if (!ok || number < min || number > max) {
        faults.add(optionName(s) + " " + quote(text) + " is not a whole number from " +
                   std::to_string(min) + " to " + std::to_string(max));
        return false;
    }
    value.whole = number;
    return true;
}

// strtod stops at the first character it cannot use, so end must reach the end of the text: "10s"
// is refused. Barring x and n shuts out hexadecimal, "nan" and "inf", and isfinite catches a
// number too large for a double, such as "1e999". out keeps its old value on failure.
bool realIn(const std::string& text, double min, double max, double& out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const bool ok = !text.empty() && end == text.c_str() + text.size() && std::isfinite(value) &&
                    text.find_first_of("xXnN") == std::string::npos && value >= min && value <= max;
    if (ok) out = value;
    return ok;
}

bool readNumber(const Setting& s, const std::string& text, Value& value, Faults& faults) {
    if (realIn(text, s.min, s.max, value.number)) return true;
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %g", s.min, s.max);
    faults.add(optionName(s) + " " + quote(text) + " is not a number " + range);
    return false;
}

bool readShare(const Setting& s, const std::string& text, Value& value, Faults& faults) {
    std::string number = text;
    double scale = 1;
    // The percent sign changes the range as well as the divisor: "50%" is checked against 0 to 100
    // and stored as 0.5, while a plain "50" is over 1 and refused.
    if (!number.empty() && number.back() == '%') {
        number.pop_back();
        while (!number.empty() && number.back() == ' ') number.pop_back();
        scale = 100;
    }
    if (realIn(number, 0, scale, value.number)) {
        value.number /= scale;
        return true;
    }
    faults.add(optionName(s) + " " + quote(text) +
               " is not a share from 0 to 1 (or a percentage, e.g. 50%)");
    return false;
}

bool readSize(const Setting& s, const std::string& text, Value& value, Faults& faults) {
    std::string bytes = text;
    std::string why;
    try {
        // Rewrites bytes in place as a plain count. With false, KB and MB are powers of 1024 like
        // KiB and MiB, so "500MB" becomes 524288000.
        why = CLI::AsSizeValue(false)(bytes);
    } catch (const CLI::Error& e) {  // a unit it does not know is thrown, not returned
        why = e.what();
    }
    // readWhole's fault would speak of a range of whole numbers, so it goes into inner and is
    // dropped; the user gets the size message below.
    Faults inner;
    // 18 digits at most, as a whole number is read.
    const Setting whole{.name = s.name, .min = 1, .max = 1e18};
    if (why.empty() && readWhole(whole, bytes, value, inner) &&
        static_cast<double>(value.whole) >= s.min)
        return true;
    faults.add(optionName(s) + " " + quote(text) + " is not a size such as 8GiB, 500MB or 1000000" +
               (s.min > 0 ? " of at least " + std::to_string(static_cast<long long>(s.min)) +
                                " bytes"
                          : std::string()));
    return false;
}

bool readBlocks(const Setting& s, const std::string& text, Value& value, Faults& faults) {
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item(netcheck::trimSpace(text.substr(start, comma - start)));
        start = comma + 1;
        if (item.empty()) continue;
        const bool bare = item.find('/') == std::string::npos;
        const auto block = netcheck::parseCIDR(
            bare ? item + (item.find(':') == std::string::npos ? "/32" : "/128") : item);
        if (!block) {
            faults.add("bad " + optionName(s) + " value: \"" + item +
                       "\" is not an address or CIDR block");
            return false;
        }
        value.blocks.push_back(*block);
    }
    if (!value.blocks.empty()) return true;
    faults.add(optionName(s) + " names no address");
    return false;
}

bool readListen(const Setting& s, const std::string& text, Value& value, Faults& faults) {
    std::string why;
    // A port alone means loopback: metrics are for the machine's own monitoring agent.
    const bool portAlone = s.kind == Kind::MetricsListen && !text.empty() &&
                           text.find_first_not_of("0123456789") == std::string::npos;
    if (parseListenAddress(portAlone ? "127.0.0.1:" + text : text, value.address, why))
        return true;
    faults.add(s.kind == Kind::MetricsListen ? "bad " + optionName(s) + " value: " + why : why);
    return false;
}

}  // namespace

bool readSetting(const Setting& setting, const std::string& text, Value& value, Faults& faults) {
    // Set before any check, so the raw text is there for each kind, even when false is returned.
    value.text = text;
    switch (setting.kind) {
        case Kind::Text:
            if (setting.emptyRefused && netcheck::trimSpace(text).empty()) {
                faults.add(optionName(setting) + " is empty");
                return false;
            }
            return true;
        case Kind::Whole:
            return readWhole(setting, text, value, faults);
        case Kind::Number:
            return readNumber(setting, text, value, faults);
        case Kind::Share:
            return readShare(setting, text, value, faults);
        case Kind::Size:
            return readSize(setting, text, value, faults);
        case Kind::Listen:
        case Kind::MetricsListen:
            return readListen(setting, text, value, faults);
        case Kind::Blocks:
            return readBlocks(setting, text, value, faults);
        case Kind::Switch: {
            // The words match in lower case only, so "Yes" is a fault. An unknown word leaves
            // whole at 0, the same as "no", so only the return value tells them apart.
            const bool yes = text == "yes" || text == "on" || text == "true";
            const bool no = text == "no" || text == "off" || text == "false";
            value.whole = yes ? 1 : 0;
            if (yes || no) return true;
            faults.add(optionName(setting) + " is yes or no, not \"" + text + "\"");
            return false;
        }
    }
    return false;
}

}  // namespace collector
