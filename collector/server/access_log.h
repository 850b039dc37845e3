// The access log: one line per answered request on stdout.
#pragma once

#include <string>

namespace collector {

// The peer's address as text: an IPv4-mapped IPv6 address is written as plain IPv4.
std::string peerText(const std::string& address);

// The path of a request target: the part before "?", with %XX sequences decoded.
std::string targetPath(const std::string& target);

// "METHOD PATH STATUS PEER" with control bytes, spaces, "%" and non-ASCII bytes in the method
// and path written as %XX, so each request is exactly one line.
std::string logLine(const std::string& method, const std::string& path, int status,
                    const std::string& peer);

// Writes one line to stdout whole, even when several threads log at once.
void printLogLine(const std::string& line);

}  // namespace collector
