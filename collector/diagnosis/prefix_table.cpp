/*
 * Builds a longest-prefix table from CSV text and finds the label an address falls under. IPv4 and
 * IPv6 share one 16-byte form in which an IPv4 length is counted with 96 added, so a /24 is held
 * as 120. Parsing and lookup both go through maskedKey, and must, because the masked bytes are the
 * hash key. The parser fills a table of its own and moves it to the caller only when no record was
 * refused, so a bad file leaves the caller's table as it was.
 */
#include "prefix_table.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "content_hash.h"
#include "csv_reader.h"
#include "text.h"

namespace collector {

namespace {

// Keeps the first bits of the address and clears the rest. For 108, bytes 0 to 12 stay whole, byte
// 13 is masked with 0xf0 and bytes 14 and 15 become 0.
std::string maskedKey(const netcheck::IPAddress& ip, int bits) {
    std::string key(16, '\0');
    for (int k = 0; k < 16; ++k, bits -= 8) {
        // bits drops by 8 per byte and goes below zero past the prefix, hence the clamp to 0.
        const int keep = bits >= 8 ? 8 : (bits > 0 ? bits : 0);
        const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
        key[static_cast<std::size_t>(k)] =
            static_cast<char>(ip.bytes[static_cast<std::size_t>(k)] & mask);
    }
    return key;
}

}  // namespace

namespace {

// Trims as well as lowers; bytes outside A to Z, those of UTF-8 characters included, stay as they
// are.
std::string lowerAscii(std::string_view text) {
    std::string out(netcheck::trimSpace(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A header is the first record when it names a cidr column and holds no block itself, so a
// data line is never taken for one.
bool looksLikeHeader(const std::vector<std::string>& fields) {
    bool named = false;
    for (const std::string& field : fields) {
        const std::string_view text = netcheck::trimSpace(field);
        if (netcheck::parseIP(text) || netcheck::parseCIDR(text)) return false;
        if (lowerAscii(text) == "cidr") named = true;
    }
    return named;
}

// Whether the block's base has bits set past its prefix (203.0.113.7/24).
bool hostBitsSet(const netcheck::CIDRBlock& block) {
    int bits = block.prefixBits;
    for (std::size_t k = 0; k < 16; ++k, bits -= 8) {
        const int keep = bits >= 8 ? 8 : (bits > 0 ? bits : 0);
        const auto hostMask = static_cast<std::uint8_t>(keep == 0 ? 0xff : 0xff >> keep);
        if ((block.base.bytes[k] & hostMask) != 0) return true;
    }
    return false;
}

std::string blockText(const netcheck::CIDRBlock& block) {
    const int bits = block.v4 ? block.prefixBits - 96 : block.prefixBits;
    return netcheck::formatIP(block.base) + "/" + std::to_string(bits);
}

// The block a cidr cell names, or why it names none.
std::optional<netcheck::CIDRBlock> readBlock(std::string_view text, std::string& why) {
    if (text.empty()) {
        why = "no CIDR block";
        return std::nullopt;
    }
    std::optional<netcheck::CIDRBlock> block;
    if (text.find('/') == std::string_view::npos) {
        // An address alone is a block of one.
        if (const auto ip = netcheck::parseIP(text)) {
            const bool v4 = text.find(':') == std::string_view::npos;
            block = netcheck::CIDRBlock{*ip, 128, v4};
        }
    } else {
        block = netcheck::parseCIDR(text);
    }
    if (!block) {
        why = "\"" + netcheck::toValidUTF8(text) + "\" is not a CIDR block or an address";
        return std::nullopt;
    }
    // "::ffff:a.b.c.d/n" with n >= 96 names IPv4-mapped addresses, which are IPv4 here: it is
    // the block a.b.c.d/(n - 96). As an IPv6 block it would hold no address at all.
    if (!block->v4 && block->prefixBits >= 96 && netcheck::isIPv4(block->base)) block->v4 = true;
    // Comes after the IPv4 flag is settled, so that blockText writes the suggested block with the
    // IPv4 length, 24 rather than 120.
    if (hostBitsSet(*block)) {
        netcheck::CIDRBlock masked = *block;
        masked.base = netcheck::IPAddress{};
        const std::string key = maskedKey(block->base, block->prefixBits);
        for (std::size_t k = 0; k < 16; ++k)
            masked.base.bytes[k] = static_cast<std::uint8_t>(key[k]);
        why = netcheck::toValidUTF8(text) + " has host bits set (the block holding it is " +
              blockText(masked) + ")";
        return std::nullopt;
    }
    return block;
}

}  // namespace

bool parsePrefixTable(std::string_view csv, const std::string& source, PrefixTable& out,
                      std::vector<std::string>& errors) {
    PrefixTable table;
    std::size_t bad = 0;
    // Every refused record is counted, but only the first kMaxTableErrors get a line: 103 bad ones
    // give 100 lines and then "3 more bad lines".
    const auto refuse = [&](const CsvRecord& record, const std::string& why) {
        if (++bad <= kMaxTableErrors) {
            errors.push_back(source + ":" + std::to_string(record.line) + ": " + why + ": " +
                             quoteForMessage(record.text));
        }
    };
    std::size_t cidrColumn = 0;
    std::size_t labelColumn = 1;
    bool first = true;
    CsvReader reader(csv);
    CsvRecord record;
    std::string why;
    for (CsvRead read; (read = nextCsvRecord(reader, record, why)) != CsvRead::End;) {
        if (read == CsvRead::Malformed) {
            refuse(record, why);
            // A malformed first record still counts as the first, so no later one is taken for the
            // header.
            first = false;
            continue;
        }
        // The exchange clears first even when the record turns out to be data, which limits the
        // header test to one record.
        if (std::exchange(first, false) && looksLikeHeader(record.fields)) {
            const auto column = [&](const char* name) {
                for (std::size_t i = 0; i < record.fields.size(); ++i) {
                    if (lowerAscii(record.fields[i]) == name) return i;
                }
                // The field count stands for "not found". That can happen only for label, as
                // looksLikeHeader has already seen a cidr column.
                return record.fields.size();
            };
            cidrColumn = column("cidr");
            labelColumn = column("label");
            if (labelColumn == record.fields.size()) {
                refuse(record, "the header names no label column");
                break;  // every line after it would be refused for the same reason
            }
            continue;
        }
        // A record too short for the column gives an empty text, which readBlock refuses as "no
        // CIDR block".
        const std::string_view cidr = cidrColumn < record.fields.size()
                                          ? netcheck::trimSpace(record.fields[cidrColumn])
                                          : std::string_view();
        const std::string_view label = labelColumn < record.fields.size()
                                           ? netcheck::trimSpace(record.fields[labelColumn])
                                           : std::string_view();
        const auto block = readBlock(cidr, why);
        if (!block) {
            refuse(record, why);
            continue;
        }
        if (label.empty()) {
            refuse(record, "no label");
            continue;
        }
        table.byLength[block->prefixBits][maskedKey(block->base, block->prefixBits)] =
            PrefixEntry{*block, netcheck::toValidUTF8(label)};
    }
    if (bad > kMaxTableErrors) {
        errors.push_back(source + ": " + std::to_string(bad - kMaxTableErrors) + " more bad lines");
    }
    if (bad > 0) return false;
    // Counted from the finished maps, so a block listed twice counts once.
    for (const auto& [bits, blocks] : table.byLength) table.size += blocks.size();
    table.contentHash = sha256Hex(csv);
    out = std::move(table);
    return true;
}

bool parsePrefixTable(std::string_view csv, PrefixTable& out, std::string& error) {
    std::vector<std::string> errors;
    if (parsePrefixTable(csv, "prefix table", out, errors)) return true;
    error.clear();
    // error is rewritten only on failure; after a success it keeps what the caller had in it.
    for (const std::string& line : errors) error += (error.empty() ? "" : "\n") + line;
    return false;
}

bool loadPrefixTable(const std::string& path, PrefixTable& out, std::vector<std::string>& errors) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf())) {
        errors.push_back("cannot read prefix table " + path);
        return false;
    }
    return parsePrefixTable(text.str(), "prefix table " + path, out, errors);
}

std::map<std::string, std::size_t> blocksPerLabel(const PrefixTable& table) {
    std::map<std::string, std::size_t> counts;
    for (const auto& [bits, blocks] : table.byLength) {
        for (const auto& [key, entry] : blocks) ++counts[entry.label];
    }
    return counts;
}

std::optional<std::string> lookupCarrier(const PrefixTable& table,
                                         const netcheck::IPAddress& address) {
    // The map runs from the longest length down, so the first block that holds the address is the
    // most specific one.
    for (const auto& [bits, blocks] : table.byLength) {
        const auto found = blocks.find(maskedKey(address, bits));
        // The key has no mark of the address family: ::/0 has an all-zero key that any address
        // matches at length 0. cidrContains therefore has the last word, and after a no the search
        // goes on with shorter lengths.
        if (found != blocks.end() && netcheck::cidrContains(found->second.block, address))
            return found->second.label;
    }
    return std::nullopt;
}

}  // namespace collector
