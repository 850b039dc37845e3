#include "body_codec.h"

#include <lz4.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace collector {

namespace {

// Form 1: raw deflate (no zlib header: the form byte names it) with kDictionary. Rows of
// earlier versions hold it; it is read, no longer written.
constexpr char kDeflateV1 = 1;
// Form 2: the raw length (4 bytes, little-endian), then one LZ4 block compressed as if
// kDictionary came before the body. A tenth of deflate's time for a report, some 30% more
// bytes (about 285 for a report of 1.5 KB against 220).
constexpr char kLz4V2 = 2;
constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

// Deflate and LZ4 find matches in the dictionary as if it came before the body; what is likeliest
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

struct Lz4StreamFree {
    void operator()(LZ4_stream_t* s) const noexcept { LZ4_freeStream(s); }
};

}  // namespace

std::string packBody(std::string_view raw) {
    // One stream state (16 KiB) per thread, primed anew for each body, and a scratch block
    // that the result is copied out of at its own size: a report's stored form is a few
    // hundred bytes, and it lives until its batch commits on another thread.
    thread_local const std::unique_ptr<LZ4_stream_t, Lz4StreamFree> stream(LZ4_createStream());
    thread_local std::string scratch;
    if (!stream || raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return "";
    const int rawSize = static_cast<int>(raw.size());
    const auto bound = static_cast<std::size_t>(LZ4_compressBound(rawSize));
    if (scratch.size() < bound) scratch.resize(bound);
    LZ4_loadDict(stream.get(), kDictionary.data(), static_cast<int>(kDictionary.size()));
    const int made = LZ4_compress_fast_continue(stream.get(), raw.data(), scratch.data(), rawSize,
                                                static_cast<int>(bound), 1);
    if (made <= 0) return "";
    std::string out;
    out.reserve(1 + kLengthBytes + static_cast<std::size_t>(made));
    out.push_back(kLz4V2);
    const auto length = static_cast<std::uint32_t>(raw.size());
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    out.append(scratch.data(), static_cast<std::size_t>(made));
    // A rare huge body does not keep its scratch block for good.
    if (scratch.size() > kKeptScratchBytes) std::string().swap(scratch);
    return out;
}

namespace {

bool unpackLz4(std::string_view stored, std::string& raw, std::size_t maxBytes) {
    if (stored.size() < 1 + kLengthBytes) return false;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(stored[1 + i])) << (8 * i);
    if (length > maxBytes || length > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE)) return false;
    const std::string_view block = stored.substr(1 + kLengthBytes);
    if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return false;
    raw.resize(length);
    const int made = LZ4_decompress_safe_usingDict(
        block.data(), raw.data(), static_cast<int>(block.size()), static_cast<int>(length),
        kDictionary.data(), static_cast<int>(kDictionary.size()));
    if (made != static_cast<int>(length)) {
        raw.clear();
        return false;
    }
    return true;
}

bool unpackDeflate(std::string_view stored, std::string& raw, std::size_t maxBytes) {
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

}  // namespace

bool unpackBody(std::string_view stored, std::string& raw, std::size_t maxBytes) {
    raw.clear();
    if (stored.empty()) return false;
    if (stored[0] == kLz4V2) return unpackLz4(stored, raw, maxBytes);
    if (stored[0] == kDeflateV1) return unpackDeflate(stored, raw, maxBytes);
    return false;
}

}  // namespace collector
