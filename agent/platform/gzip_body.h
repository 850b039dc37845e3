// Incremental gzip decoding of a reply body (zlib). The client decodes only gzip, the one
// encoding it asks for; any other encoding a server sends anyway is passed on as it came.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace netcheck {

struct GzipState;  // a zlib inflate stream
struct GzipStateFree {
    void operator()(GzipState* state) const noexcept;
};
using GzipStream = std::unique_ptr<GzipState, GzipStateFree>;

// A fresh stream, or empty when zlib cannot make one.
GzipStream newGzipStream();

enum class GzipResult {
    More,     // all of the piece was taken; send the next one
    Stopped,  // the sink wanted no more
    Corrupt,  // not a gzip stream (what was decoded before was handed on)
};

// Decodes one more piece of the body and hands the output to sink in pieces of at most 16 KiB,
// so a small piece that inflates to gigabytes never sits in memory at once; sink returns false
// to stop. Concatenated gzip members are read one after the other.
GzipResult gunzipChunk(GzipState& stream, std::string_view in,
                       const std::function<bool(std::string_view)>& sink);

}  // namespace netcheck
