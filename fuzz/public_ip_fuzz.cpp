// The streaming public-address decoder against the whole-buffer reference reader
// (public_ip_reference.h), which shares no code with it. Checked for every input:
//   - the whole body fed at once gives the reference's address;
//   - the body fed in pieces (random cuts seeded by the input, empty pieces among them, and one
//     byte at a time) gives the same, the feeding stopping where the decoder asks;
//   - where the reference finds a valid reply, the decoder wants every byte up to the end of
//     the first value and nothing after it.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "public_ip.h"
#include "public_ip_decoder.h"
#include "public_ip_reference.h"
#include "utf8_reference.h"

namespace {

using netcheck::fuzz::require;

// Feeds the body in pieces whose lengths come from next(); stops once the decoder wants no more.
template <typename NextLength>
std::string feedInPieces(std::string_view body, NextLength next) {
    netcheck::PublicIPDecoder decoder;
    while (true) {
        std::string_view piece = body.substr(0, next());
        body.remove_prefix(piece.size());
        if (!netcheck::feedPublicIP(decoder, piece) || body.empty()) break;
    }
    return netcheck::finishPublicIP(decoder);
}

std::uint64_t hashOf(std::string_view body) {
    std::uint64_t h = 1469598103934665603u;  // FNV-1a
    for (char c : body) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    netcheck::fuzz::ReferenceReply reply = netcheck::fuzz::readReferenceReply(body);
    std::string want = netcheck::fuzz::expectedAddress(reply);

    std::string got = netcheck::decodePublicIP(body);
    require(got == want, "decoder agrees with the reference");
    require(netcheck::fuzz::replaceInvalidBytes(got) == got, "the address is valid UTF-8");

    std::mt19937_64 random(hashOf(body));
    for (std::size_t longest : {std::size_t{2}, std::size_t{9}, size / 3 + 1}) {
        auto next = [&] { return static_cast<std::size_t>(random() % (longest + 1)); };
        require(feedInPieces(body, next) == want, "random pieces give the whole result");
    }
    require(feedInPieces(body, [] { return std::size_t{1}; }) == want,
            "single bytes give the whole result");

    if (reply.valid && !reply.spoilt) {
        netcheck::PublicIPDecoder decoder;
        require(reply.end > 0, "a valid value has bytes");
        require(netcheck::feedPublicIP(decoder, body.substr(0, reply.end - 1)),
                "the decoder wants the whole first value");
        require(!netcheck::feedPublicIP(decoder, body.substr(reply.end - 1, 1)),
                "the decoder wants nothing after the first value");
    }
    return 0;
}
