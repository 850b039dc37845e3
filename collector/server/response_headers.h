// The headers every reply carries, whichever route or refusal made it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "http_message.h"

namespace collector {

// The policy of every HTML page: no script at all, styles and images from this origin only,
// forms posted only here, never shown in a frame.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// A few fields whose names and values are constants: made for every reply, so nothing is
// allocated for them.
struct StandardHeaders {
    std::array<std::pair<std::string_view, std::string_view>, 4> fields;
    std::size_t count = 0;

    const std::pair<std::string_view, std::string_view>* begin() const { return fields.data(); }
    const std::pair<std::string_view, std::string_view>* end() const {
        return fields.data() + count;
    }
};

// The headers to set on reply after its own: X-Content-Type-Options and Cache-Control on every
// reply, Strict-Transport-Security over HTTPS, and the page policy on HTML without one.
StandardHeaders standardHeaders(const HttpResponse& reply, bool https);

}  // namespace collector
