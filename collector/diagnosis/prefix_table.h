// The operator's prefix table: which carrier an exit address belongs to. A CSV file of
// "CIDR,label" lines (IPv4 and IPv6); the longest matching prefix wins.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ip_text.h"

namespace collector {

struct PrefixEntry {
    netcheck::CIDRBlock block;
    std::string label;
};

struct PrefixTable {
    // Per prefix length (longest first), the blocks keyed by their masked address bytes: a
    // lookup is at most one hash probe per length, whatever the table's size.
    std::map<int, std::unordered_map<std::string, PrefixEntry>, std::greater<int>> byLength;
    std::string contentHash;  // SHA-256 of the file, hex; empty for no table
    std::size_t size = 0;
};

// Reads a table from CSV text. Blank lines and lines starting with "#" are skipped; a header
// line "cidr,label" is allowed. A block of IPv4-mapped addresses (::ffff:a.b.c.d/n, n >= 96)
// is the IPv4 block it maps. A later line for the same block replaces an earlier one. On a
// bad line returns false with its number in error.
bool parsePrefixTable(std::string_view csv, PrefixTable& out, std::string& error);

// Reads the file and parses it (see parsePrefixTable).
bool loadPrefixTable(const std::string& path, PrefixTable& out, std::string& error);

// The carrier of address, or nothing when no block holds it.
std::optional<std::string> lookupCarrier(const PrefixTable& table,
                                         const netcheck::IPAddress& address);

}  // namespace collector
