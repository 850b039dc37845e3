#include "response_headers.h"

#include <strings.h>

namespace collector {

namespace {

bool hasHeader(const HttpResponse& reply, const char* name) {
    for (const auto& [key, value] : reply.headers) {
        if (strcasecmp(key.c_str(), name) == 0) return true;
    }
    return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> standardHeaders(const HttpResponse& reply,
                                                                 bool https) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Content-Type-Options", "nosniff"},
        // Reports, addresses and staff pages are all per client and per moment.
        {"Cache-Control", "no-store"},
    };
    // A year; browsers ignore the header over plain HTTP, so the metrics listener does not send it.
    if (https) headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    const bool html = strncasecmp(reply.contentType.c_str(), "text/html", 9) == 0;
    if (html && !hasHeader(reply, "Content-Security-Policy"))
        headers.emplace_back("Content-Security-Policy", kPagePolicy);
    return headers;
}

}  // namespace collector
