// Requests and replies as the handlers see them: plain values, with no HTTP library types, so
// handlers compile without the server's I/O machinery.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace collector {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query, percent-encoded
    std::string path;    // the target's path, percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;  // the client's address (IPv4-mapped IPv6 written as IPv4)
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Sends the reply; call exactly once, from any thread.
using Responder = std::function<void(HttpResponse)>;

// A request handler: runs on an I/O thread and must not block; slow work (the database) goes
// elsewhere and answers through the responder when it is done.
using Handler = std::function<void(HttpRequest, Responder)>;

HttpResponse textResponse(int status, std::string body);

// The value of the first header called name (any letter case), or nullptr.
const std::string* findHeader(const HttpRequest& request, const std::string& name);

}  // namespace collector
