#include "access_log.h"

#include <cstdio>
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

std::string logLine(const std::string& method, const std::string& path, int status,
                    const std::string& peer) {
    std::string line;
    appendEscaped(line, method.empty() ? "-" : method);
    line += ' ';
    appendEscaped(line, path.empty() ? "-" : path);
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    appendEscaped(line, peer.empty() ? "-" : peerText(peer));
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
