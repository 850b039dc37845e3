// The access log: one line per answered request on stdout.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// The path of a request target: the part before "?", with %XX sequences decoded.
std::string targetPath(std::string_view target);

// What one line tells of a request. Never its body, cookies or credentials.
struct AccessEntry {
    std::chrono::system_clock::time_point time;  // when the reply was written
    std::string peer;  // the client's text (Peer::text), as it is
    std::string method;
    std::string path;  // without the query
    int status = 0;
    std::size_t bytesSent = 0;  // the reply as written: status line, headers and body
    std::chrono::steady_clock::duration duration{};  // request begun to reply written
    std::string userAgent;
};

// Longest User-Agent a line carries; the rest is cut.
constexpr std::size_t kMaxLoggedUserAgent = 200;

// "TIME PEER METHOD PATH STATUS BYTES MS "USER-AGENT"", e.g.
//   2026-05-06T07:08:09.123+08:00 203.0.113.7 POST /api/client_submit 200 104 3.215
//   "netcheck/0.1.0"
// TIME is local time, ISO 8601 with its offset; MS the duration in milliseconds. Control
// bytes, spaces, "%" and non-ASCII bytes in the method and path are written as %XX; in the
// user agent control bytes, '"', '\' and non-ASCII bytes are written as \xXX. Empty fields are
// "-". So each request is exactly one line, and one a program can split on spaces.
std::string logLine(const AccessEntry& entry);

// Adds one line to the log, whole, even when several threads log at once. While the flusher
// runs, lines are written in batches, each within interval of being logged; otherwise at once.
void printLogLine(const std::string& line);

// Starts the thread that writes the gathered lines every interval (and sooner when many wait).
void startAccessLog(std::chrono::milliseconds interval);
// Writes every line logged so far, now.
void flushAccessLog();
// Writes what is left and stops the thread; lines logged later are written at once.
void stopAccessLog();

}  // namespace collector
