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

StandardHeaders standardHeaders(const HttpResponse& reply, bool https) {
    StandardHeaders headers;
    auto add = [&headers](std::string_view name, std::string_view value) {
        headers.fields[headers.count++] = {name, value};
    };
    add("X-Content-Type-Options", "nosniff");
    // Reports, addresses and staff pages are all per client and per moment.
    add("Cache-Control", "no-store");
    // A year; browsers ignore the header over plain HTTP, so the metrics listener does not send it.
    if (https) add("Strict-Transport-Security", "max-age=31536000");
    const bool html = strncasecmp(reply.contentType.c_str(), "text/html", 9) == 0;
    if (html && !hasHeader(reply, "Content-Security-Policy"))
        add("Content-Security-Policy", kPagePolicy);
    return headers;
}

}  // namespace collector
