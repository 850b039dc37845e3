// Incremental gzip decoding of a reply body (zlib). The client decodes only gzip, the one
// encoding it asks for; any other encoding a server sends anyway is passed on as it came.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace netcheck {

struct GzipState;  // a zlib inflate stream
struct GzipStateFree {
    void operator()(GzipState* state) const noexcept;
};
using GzipStream = std::unique_ptr<GzipState, GzipStateFree>;

// A fresh stream, or empty when zlib cannot make one.
GzipStream newGzipStream();

// Decodes one more piece of the body, appending to out. Concatenated gzip members are read one
// after the other. False on a corrupt stream (what was decoded before stays in out).
bool gunzipChunk(GzipState& stream, std::string_view in, std::string& out);

}  // namespace netcheck
