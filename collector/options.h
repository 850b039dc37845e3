// The collector's command line: where to listen, the TLS certificate and key, the database.
#pragma once

#include <string>
#include <vector>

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
};

// Parses "ADDR:PORT" (IPv6 as "[ADDR]:PORT"); ADDR must be an IPv4 or IPv6 literal and PORT a
// decimal number up to 65535. On failure returns false and says why in error.
bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& error);

// Parses the arguments after the program name. On failure returns false and says why in error.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

extern const char* const kUsage;

}  // namespace collector
