#include "gzip_body.h"

#include <zlib.h>

#include <new>

namespace netcheck {

struct GzipState {
    z_stream z{};
};

void GzipStateFree::operator()(GzipState* state) const noexcept {
    inflateEnd(&state->z);
    delete state;
}

GzipStream newGzipStream() {
    auto* state = new (std::nothrow) GzipState;
    if (state == nullptr) return {};
    // 16 + MAX_WBITS: a gzip header and trailer, not a bare zlib stream.
    if (inflateInit2(&state->z, 16 + MAX_WBITS) != Z_OK) {
        delete state;
        return {};
    }
    return GzipStream(state);
}

GzipResult gunzipChunk(GzipState& stream, std::string_view in,
                       const std::function<bool(std::string_view)>& sink) {
    z_stream& z = stream.z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    unsigned char buffer[16384];
    while (true) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        int rc = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = sizeof buffer - z.avail_out;
        if (produced > 0 &&
            !sink(std::string_view(reinterpret_cast<const char*>(buffer), produced)))
            return GzipResult::Stopped;
        if (rc == Z_STREAM_END) {
            // Another member may follow, now or in the next piece; anything else fails then.
            if (inflateReset(&z) != Z_OK) return GzipResult::Corrupt;
            if (z.avail_in == 0) return GzipResult::More;
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return GzipResult::Corrupt;
        // Done with this piece once all input is taken and the output was not cut short.
        if (z.avail_in == 0 && z.avail_out != 0) return GzipResult::More;
        if (rc == Z_BUF_ERROR && z.avail_out != 0) return GzipResult::More;
    }
}

}  // namespace netcheck
