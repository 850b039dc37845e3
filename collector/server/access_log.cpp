#include "access_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "ip_text.h"

namespace collector {

namespace {

void appendEscaped(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    for (char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c <= 0x20 || c >= 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The user agent inside double quotes: cut to kMaxLoggedUserAgent bytes, and every byte that
// could end the quotes or the line, or that is not ASCII, as \xXX.
void appendQuoted(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    const std::size_t n = std::min(text.size(), kMaxLoggedUserAgent);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Local time as ISO 8601 with milliseconds and the zone's offset, 2026-05-06T07:08:09.123+08:00.
std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +0800
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, static_cast<int>(millis), zone,
                  zone + 3);
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string peerText(const std::string& address) {
    // The agent's own address rules: a mapped address is IPv4, IPv6 is written as RFC 5952.
    auto ip = netcheck::parseIP(address);
    return ip ? netcheck::formatIP(*ip) : address;
}

std::string targetPath(const std::string& target) {
    const std::string raw = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int high = raw[i] == '%' && i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(raw[i + 2]) : -1;
        if (low >= 0) {
            path += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            path += raw[i];
        }
    }
    return path;
}

std::string logLine(const AccessEntry& entry) {
    std::string line = isoTime(entry.time);
    line += ' ';
    appendEscaped(line, entry.peer.empty() ? "-" : peerText(entry.peer));
    line += ' ';
    appendEscaped(line, entry.method.empty() ? "-" : entry.method);
    line += ' ';
    appendEscaped(line, entry.path.empty() ? "-" : entry.path);
    line += ' ';
    line += std::to_string(entry.status);
    line += ' ';
    line += std::to_string(entry.bytesSent);
    line += ' ';
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(entry.duration).count();
    char ms[32];
    std::snprintf(ms, sizeof ms, "%lld.%03lld", static_cast<long long>(micros / 1000),
                  static_cast<long long>(micros % 1000));
    line += ms;
    line += " \"";
    appendQuoted(line, entry.userAgent.empty() ? std::string("-") : entry.userAgent);
    line += '"';
    return line;
}

void printLogLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace collector
