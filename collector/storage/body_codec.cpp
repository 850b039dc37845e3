#include "body_codec.h"

#include <zlib.h>

#include <memory>

namespace collector {

namespace {

// Form 1: raw deflate (no zlib header: the form byte names it) with kDictionary.
constexpr char kDeflateV1 = 1;

// Deflate finds matches in the dictionary as if it came before the body; what is likeliest
// to repeat goes last. Never change it: stored bodies need it to come back (a new dictionary
// is a new form byte).
constexpr std::string_view kDictionary =
    "Routing tables\\n\\nInternet:\\nDestination        Gateway            Flags        Netif "
    "Expire\\ndefault            UGScg          en0\\n127                127.0.0.1          UCS "
    "           lo0\\n127.0.0.1          127.0.0.1          UH             lo0\\n169.254         "
    "   link#6             UCS            en0      !\\n224.0.0/4          link#6             "
    "UmCS           en0      !\\n224.0.0.251        1:0:5e:0:0:fb      UHmLWI         en0\\n"
    "255.255.255.255/32 link#6             UCS            en0      !\\nUHLWIir  UHLWI  "
    "Kernel IP routing table\\nDestination     Gateway         Genmask         Flags   MSS "
    "Window  irtt Iface\\n0.0.0.0         255.255.255.0   UG        0 0          0 eth0\\n"
    "wlan0 wlp2s0 utun docker0 bridge100 192.168. 172.16. 10.0.0.1 "
    "解析失败:  (未知),  (教育网),  (移动),  (联通),  (电信), 未知学校 大学 学院 "
    "{\"school\":\"\",\"local_ip\":\"\",\"public_ip\":\"\",\"configured_dns\":\", "
    "\",\"interfaces_info\":\"en0|\",\"routes\":\"\",\"outbound_if\":\"en0 (\",\"c4_result\":"
    "\"";

struct InflateEnd {
    void operator()(z_stream* s) const noexcept { inflateEnd(s); }
};

const Bytef* dictionaryBytes() {
    return reinterpret_cast<const Bytef*>(kDictionary.data());
}

}  // namespace

// One deflate state per thread, reset for each body: making one allocates a quarter of a
// megabyte, more than the work of packing a report.
struct Deflater {
    z_stream z{};
    bool ready = false;
    Deflater() {
        // Level 6: level 9 saves nothing measurable on reports of this size; -15: raw deflate.
        ready = deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

std::string packBody(std::string_view raw) {
    thread_local Deflater deflater;
    z_stream& z = deflater.z;
    if (!deflater.ready || deflateReset(&z) != Z_OK ||
        deflateSetDictionary(&z, dictionaryBytes(), static_cast<uInt>(kDictionary.size())) != Z_OK)
        return "";
    std::string out(1 + deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
    out[0] = kDeflateV1;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data() + 1);
    z.avail_out = static_cast<uInt>(out.size() - 1);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return "";
    out.resize(1 + z.total_out);
    return out;
}

bool unpackBody(std::string_view stored, std::string& raw, std::size_t maxBytes) {
    raw.clear();
    if (stored.empty() || stored[0] != kDeflateV1) return false;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    const std::unique_ptr<z_stream, InflateEnd> owner(&z);
    // A raw stream does not ask for its dictionary: it is set before the first byte.
    if (inflateSetDictionary(&z, dictionaryBytes(), static_cast<uInt>(kDictionary.size())) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data() + 1));
    z.avail_in = static_cast<uInt>(stored.size() - 1);
    char chunk[16384];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = sizeof chunk - z.avail_out;
        if (raw.size() + made > maxBytes) return false;
        raw.append(chunk, made);
        if (rc == Z_STREAM_END) return z.avail_in == 0;
        if (rc != Z_OK) return false;
        if (made == 0 && z.avail_in == 0) return false;  // cut short
    }
}

}  // namespace collector
