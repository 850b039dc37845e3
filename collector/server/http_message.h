// Requests and replies as the handlers see them: plain values, with no HTTP library types, so
// handlers compile without the server's I/O machinery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer.h"

namespace collector {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query, percent-encoded
    std::string path;    // the target's path, percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Peer peer;  // the client, typed once at accept
};

// One block of a streamed body.
struct BodyBlock {
    std::string data;
    bool last = false;    // the body ends with data
    bool failed = false;  // the body cannot be finished: the connection closes without its end,
                          // so that the client sees it cut short, never as complete
};

// A body made a block at a time, for replies too large to hold whole. The server asks for the
// next block only once the one before it is written, so a slow reader holds one block at most,
// and a client that goes away is asked for nothing more.
struct BodySource {
    // Makes the next block (on any thread) and calls give exactly once with it.
    std::function<void(std::function<void(BodyBlock)> give)> next;
    // Set once the connection has ended before the body's end: a block being made may stop.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;  // with stream set: the body's first block
    std::vector<std::pair<std::string, std::string>> headers;
    // Set: the body goes out chunked (HTTP/1.0: until the connection closes), body first, then
    // stream's blocks until the last.
    std::shared_ptr<BodySource> stream;
    // With stream: the body's length when it is known beforehand (a file), sent as
    // Content-Length in place of chunked framing; a body that ends short is cut off as failed.
    std::optional<std::uint64_t> streamLength;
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
