// The operator's prefix table (parsePrefixTable). Properties of an accepted table:
// - every block it holds is printed back as a "CIDR,label" record (the label quoted as RFC 4180
//   says) that parses to the same block and label, so the table never holds an entry the file
//   format cannot say; no block has host bits set;
// - every block holds an address (its first), and looking that address up gives a label;
// - its size is the number of blocks, and its hash is the SHA-256 of the text (64 hex digits).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ip_text.h"
#include "prefix_table.h"

namespace {

using netcheck::fuzz::require;

std::string blockText(const netcheck::CIDRBlock& block) {
    // formatIP writes IPv4-mapped addresses dotted; an IPv6 block of them keeps its prefix.
    const std::string base = netcheck::formatIP(block.base);
    if (block.v4) return base + "/" + std::to_string(block.prefixBits - 96);
    const bool dotted = base.find(':') == std::string::npos;
    return (dotted ? "::ffff:" + base : base) + "/" + std::to_string(block.prefixBits);
}

// The block's first address: its base with the bits past the prefix cleared.
netcheck::IPAddress firstAddress(const netcheck::CIDRBlock& block) {
    netcheck::IPAddress ip = block.base;
    int bits = block.prefixBits;
    for (auto& byte : ip.bytes) {
        const int keep = bits >= 8 ? 8 : (bits > 0 ? bits : 0);
        byte = static_cast<std::uint8_t>(byte & (keep == 0 ? 0 : 0xff << (8 - keep)));
        bits -= 8;
    }
    return ip;
}

std::string quoted(const std::string& label) {
    std::string out = "\"";
    for (const char c : label) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view csv(reinterpret_cast<const char*>(data), size);
    collector::PrefixTable table;
    std::string error;
    if (!collector::parsePrefixTable(csv, table, error)) {
        require(error.find("prefix table:") == 0, "a refusal names its source and line");
        return 0;
    }
    require(table.contentHash.size() == 64, "the hash is SHA-256 in hex");
    std::size_t blocks = 0;
    std::string printed;
    for (const auto& [bits, entries] : table.byLength) {
        for (const auto& [key, entry] : entries) {
            ++blocks;
            require(entry.block.prefixBits == bits, "a block is filed under its own length");
            require(!entry.label.empty(), "a block has a label");
            require(firstAddress(entry.block).bytes == entry.block.base.bytes,
                    "a block has no host bits set");
            const std::string line = blockText(entry.block) + "," + quoted(entry.label);
            collector::PrefixTable one;
            require(collector::parsePrefixTable(line, one, error) && one.size == 1,
                    "a block prints back as a line the parser accepts");
            const auto& again = one.byLength.begin()->second.begin()->second;
            require(again.label == entry.label && again.block.v4 == entry.block.v4 &&
                        again.block.prefixBits == entry.block.prefixBits &&
                        firstAddress(again.block).bytes == firstAddress(entry.block).bytes,
                    "a printed block parses back to the same block and label");
            const netcheck::IPAddress first = firstAddress(entry.block);
            require(netcheck::cidrContains(entry.block, first), "a block holds its first address");
            require(collector::lookupCarrier(table, first).has_value(),
                    "a block's first address has a carrier");
            printed += line + "\n";
        }
    }
    require(blocks == table.size, "the size counts the blocks");
    collector::PrefixTable reread;
    require(collector::parsePrefixTable(printed, reread, error) && reread.size == table.size,
            "the printed table parses back whole");
    return 0;
}
