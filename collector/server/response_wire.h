// A reply's header section as HTTP/1.x puts it on the wire, written into a buffer the
// connection keeps from one reply to the next.
#pragma once

#include <string>

#include "http_message.h"
#include "response_headers.h"

namespace collector {

// How the body's end is told: by Content-Length (the length of reply.body, or a streamed body's
// streamLength), by chunks (Transfer-Encoding: chunked, a streamed body over HTTP/1.1), or by
// the connection's close (a streamed body over HTTP/1.0).
enum class BodyFraming { Length, Chunked, UntilClose };

// Appends to out the status line and header lines of reply, then the blank line: Content-Type,
// reply's own headers, then standard (the headers every reply carries); a later field of the
// same name (any letter case) replaces an earlier one. Then Connection as keepAlive and the
// version ask for, and the framing's field (none for 1xx, 204 and 304). version is 10 or 11.
void appendResponseHead(std::string& out, const HttpResponse& reply,
                        const StandardHeaders& standard, unsigned version, bool keepAlive,
                        BodyFraming framing = BodyFraming::Length);

}  // namespace collector
