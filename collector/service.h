// The two endpoints the agent uses, and the one-line-per-request log on stdout.
#pragma once

#include <httplib.h>

#include <string>

#include "report_store.h"

namespace collector {

// Installs GET /api/ip, POST /api/client_submit, the request log and the error replies on
// server. The store must outlive the server.
void installService(httplib::Server& server, ReportStore& store);

// The peer's address as text: an IPv4-mapped IPv6 address is written as plain IPv4.
std::string peerText(const std::string& remoteAddr);

// "METHOD PATH STATUS PEER" with control bytes, spaces and non-ASCII bytes in the method
// and path written as %XX, so each request is exactly one line.
std::string logLine(const std::string& method, const std::string& path, int status,
                    const std::string& peer);

}  // namespace collector
