// The operator's prefix table: which carrier an exit address belongs to. A CSV file (RFC 4180)
// with a cidr and a label column (IPv4 and IPv6 blocks); the longest matching prefix wins.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Reads a table from CSV text (csv_reader.h: quoted fields, CRLF, blank lines and "#"
// comments). The first record may be a header, matched without regard to case, that names the
// columns "cidr" and "label" in any order among others, which are ignored; without one the
// first two columns are the block and its label. A block is a CIDR block with no host bits set,
// or an address alone (a block of one); a block of IPv4-mapped addresses (::ffff:a.b.c.d/n,
// n >= 96) is the IPv4 block it maps. A later record for the same block replaces an earlier
// one. Each bad record adds one line to errors: "SOURCE:LINE: why: "text"" (at most
// kMaxTableErrors of them, then one line that counts the rest); then it returns false.
bool parsePrefixTable(std::string_view csv, const std::string& source, PrefixTable& out,
                      std::vector<std::string>& errors);
inline constexpr std::size_t kMaxTableErrors = 100;

// The same with source "prefix table" and the errors joined by line ends.
bool parsePrefixTable(std::string_view csv, PrefixTable& out, std::string& error);

// Reads the file and parses it, the file's path naming the source.
bool loadPrefixTable(const std::string& path, PrefixTable& out, std::vector<std::string>& errors);

// How many blocks carry each label.
std::map<std::string, std::size_t> blocksPerLabel(const PrefixTable& table);

// The carrier of address, or nothing when no block holds it.
std::optional<std::string> lookupCarrier(const PrefixTable& table,
                                         const netcheck::IPAddress& address);

}  // namespace collector
