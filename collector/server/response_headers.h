// The headers every reply carries, whichever route or refusal made it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http_message.h"

namespace collector {

// The policy of every HTML page: no script at all, styles and images from this origin only,
// forms posted only here, never shown in a frame.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// The headers to set on reply after its own: X-Content-Type-Options and Cache-Control on every
// reply, Strict-Transport-Security over HTTPS, and the page policy on HTML without one.
std::vector<std::pair<std::string, std::string>> standardHeaders(const HttpResponse& reply,
                                                                 bool https);

}  // namespace collector
