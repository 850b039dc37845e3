#include "prefix_table.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "text.h"

namespace collector {

namespace {

std::string maskedKey(const netcheck::IPAddress& ip, int bits) {
    std::string key(16, '\0');
    for (int k = 0; k < 16; ++k, bits -= 8) {
        const int keep = bits >= 8 ? 8 : (bits > 0 ? bits : 0);
        const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
        key[static_cast<std::size_t>(k)] =
            static_cast<char>(ip.bytes[static_cast<std::size_t>(k)] & mask);
    }
    return key;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

}  // namespace

bool parsePrefixTable(std::string_view csv, PrefixTable& out, std::string& error) {
    PrefixTable table;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < csv.size()) {
        std::size_t end = csv.find('\n', start);
        if (end == std::string_view::npos) end = csv.size();
        std::string_view line = netcheck::trimSpace(csv.substr(start, end - start));
        start = end + 1;
        ++number;
        if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        if (line.empty() || line.front() == '#' || (number == 1 && line == "cidr,label")) continue;
        const std::size_t comma = line.find(',');
        auto block = comma == std::string_view::npos
                         ? std::nullopt
                         : netcheck::parseCIDR(netcheck::trimSpace(line.substr(0, comma)));
        // "::ffff:a.b.c.d/n" with n >= 96 names IPv4-mapped addresses, which are IPv4 here: it is
        // the block a.b.c.d/(n - 96). As an IPv6 block it would hold no address at all.
        if (block && !block->v4 && block->prefixBits >= 96 && netcheck::isIPv4(block->base))
            block->v4 = true;
        const std::string_view label =
            comma == std::string_view::npos ? "" : netcheck::trimSpace(line.substr(comma + 1));
        if (!block || label.empty()) {
            error = "line " + std::to_string(number) + " is not \"CIDR,label\"";
            return false;
        }
        table.byLength[block->prefixBits][maskedKey(block->base, block->prefixBits)] =
            PrefixEntry{*block, netcheck::toValidUTF8(label)};
    }
    for (const auto& [bits, blocks] : table.byLength) table.size += blocks.size();
    table.contentHash = sha256Hex(csv);
    out = std::move(table);
    return true;
}

bool loadPrefixTable(const std::string& path, PrefixTable& out, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf())) {
        error = "cannot read prefix table " + path;
        return false;
    }
    if (!parsePrefixTable(text.str(), out, error)) {
        error = "prefix table " + path + ": " + error;
        return false;
    }
    return true;
}

std::optional<std::string> lookupCarrier(const PrefixTable& table,
                                         const netcheck::IPAddress& address) {
    for (const auto& [bits, blocks] : table.byLength) {
        const auto found = blocks.find(maskedKey(address, bits));
        if (found != blocks.end() && netcheck::cidrContains(found->second.block, address))
            return found->second.label;
    }
    return std::nullopt;
}

}  // namespace collector
