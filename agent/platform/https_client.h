// The HTTPS client that both service requests go through: one shared configuration and one
// connection pool for the whole run (libcurl easy handles over a shared connection cache).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace netcheck {

enum class ReadBody {
    IfOK,      // read the body only when the final status is 200
    UnlessOK,  // read the body only when the final status is not 200
};

// Takes the wanted reply body piece by piece as it arrives (gzip already decoded); returns
// false once it has read enough, which ends the reading.
using BodySink = std::function<bool(std::string_view piece)>;

// The most of a reply body kept in HttpsReply::body; the rest is not read.
inline constexpr std::size_t kMaxKeptBody = std::size_t{1} << 20;

struct HttpsRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string contentType;  // POST only
    std::string body;         // POST only; sent with Content-Length
    long timeoutMs = 0;       // overall limit for the whole exchange; 0 = none
    long phaseLimitScale = 1;  // times the TCP connect and TLS handshake limits
    ReadBody readBody = ReadBody::IfOK;
    // Where the wanted body goes; without one it is kept in the reply, up to kMaxKeptBody.
    BodySink onBody;
    // A peer that sends nothing at all for this long ends the request, overall limit or not.
    long silenceLimitSeconds = 60;
};

struct HttpsReply {
    bool obtained = false;  // a final reply arrived; otherwise error says why
    long status = 0;
    std::string body;
    std::string error;  // `Post "URL": cause`, password removed from the URL
};

HttpsReply httpsRequest(const HttpsRequest& request);

// base with every trailing "/" removed, then path.
std::string endpointURL(std::string_view base, std::string_view path);

// The User-Agent sent with every request.
extern const char* const kUserAgent;

}  // namespace netcheck
