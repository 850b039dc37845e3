// The stored form of a report's body: what is packed comes back byte for byte, rows of the
// earlier deflate form still read, and stored bytes that are not a whole body are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body_codec.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string realisticReport() {
    std::string routes =
        "Routing tables\\n\\nInternet:\\nDestination        Gateway            Flags        "
        "Netif\\ndefault            10.1.2.1           UGScg          en0";
    for (int i = 1; i <= 18; ++i)
        routes +=
            "\\n10.1." + std::to_string(i) + ".0/24        link#4             UCS            en0";
    return R"json({"school":"某某大学附属中学","local_ip":"10.1.2.3","public_ip":"203.0.113.7",)json"
           R"json("configured_dns":"10.0.0.53, 10.0.0.54","interfaces_info":"en0: 10.1.2.3 )json"
           R"json((Wi-Fi)\nen1: 192.168.7.2\nlo0: 127.0.0.1","routes":")json" +
           routes +
           R"json(","outbound_if":"en0 (10.1.2.3)","c4_result":"218.0.0.189 (电信), 36.110.0.1 (电信)"})json";
}

// Bytes that repeat nothing for long, so the block holds literals past the dictionary's reach.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    unsigned state = 12345;
    for (char& c : out) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return out;
}

TEST(BodyCodec, WhatIsPackedComesBackExactly) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"one byte", "{"},
        {"a realistic report", realisticReport()},
        {"zero and high bytes", std::string("a\0b\xff\x80\x01z", 7)},
        {"the dictionary's own text", R"({"school":"","local_ip":"","public_ip":""})"},
        {"a megabyte of noise", noise(kMiB)},
        {"a megabyte of one report over and over",
         [] {
             std::string many;
             while (many.size() < kMiB) many += realisticReport();
             return many.substr(0, kMiB);
         }()},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        const std::string stored = collector::packBody(raw);
        ASSERT_FALSE(stored.empty());
        std::string back = "left over";
        ASSERT_TRUE(collector::unpackBody(stored, back, kMiB));
        EXPECT_EQ(back, raw);
    }
}

// The dictionary is what makes a single report small: with it a report of 1.5 KB takes about a
// fifth of its size, without it about a third.
TEST(BodyCodec, TheDictionaryStoresAReportInUnderAQuarterOfItsSize) {
    const std::string raw = realisticReport();
    const std::string stored = collector::packBody(raw);
    EXPECT_LT(stored.size() * 4, raw.size()) << stored.size() << " of " << raw.size();
}

// Packed by the version that stored bodies with deflate (form 1); such rows stay in databases.
TEST(BodyCodec, ABodyStoredInTheEarlierFormStillReads) {
    const std::string stored(
        "\x01\x43\x72\xc7\xb3\xf9\x13\x80\x08\xe2\x4c\x54\x37\x01\x03\xc6\x50\xcf\x48\xcf\x18\xd9"
        "\xf4\x01\x4b\x09\x50\xc7\xc0\xb3\x02\xba\x3c\xce\x94\x01\x4e\x13\x68\xde\x37\x32\xb4\x80"
        "\xc4\xb9\x85\x25\x3c\xde\x94\x6a\x01",
        53);
    const std::string raw =
        R"json({"school":"某某大学","local_ip":"10.1.2.3","routes":"Kernel IP routing table\n)json"
        R"json(Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n)json"
        R"json(0.0.0.0         10.1.2.1        0.0.0.0         UG        0 0          0 wlan0",)json"
        R"json("c4_result":"218.0.0.189 (电信)"})json";
    std::string back;
    ASSERT_TRUE(collector::unpackBody(stored, back, kMiB));
    EXPECT_EQ(back, raw);
    EXPECT_FALSE(collector::unpackBody(stored, back, raw.size() - 1)) << "longer than allowed";
}

TEST(BodyCodec, BytesThatAreNoWholeBodyAreRefused) {
    const std::string raw = realisticReport();
    const std::string stored = collector::packBody(raw);
    std::string longer = stored;
    longer[1] = static_cast<char>(longer[1] + 1);  // the length says one byte more
    std::string shorter = stored;
    shorter[1] = static_cast<char>(shorter[1] - 1);
    std::string huge = stored;
    huge[4] = '\x7f';  // some two gigabytes
    std::string flipped = stored;
    flipped[stored.size() / 2] = static_cast<char>(~flipped[stored.size() / 2]);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"nothing", ""},
        {"an unknown form", "\x07" + stored.substr(1)},
        {"the form byte alone", stored.substr(0, 1)},
        {"the length cut short", stored.substr(0, 3)},
        {"no block", stored.substr(0, 5)},
        {"the block cut short", stored.substr(0, stored.size() - 3)},
        {"a length longer than the block gives", longer},
        {"a length shorter than the block gives", shorter},
        {"a length past the limit", huge},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        std::string back;
        EXPECT_FALSE(collector::unpackBody(bytes, back, kMiB));
    }
    // A changed byte inside the block either fails or gives other bytes, never a crash or a
    // read past the buffer (the sanitizer builds run this too).
    std::string back;
    if (collector::unpackBody(flipped, back, kMiB)) {
        EXPECT_NE(back, raw);
    }
    EXPECT_FALSE(collector::unpackBody(stored, back, raw.size() - 1)) << "longer than allowed";
}

}  // namespace
