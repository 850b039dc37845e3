// The report's wire encoder. For any text: the output decodes (with nlohmann-json) to the text
// with each invalid UTF-8 byte replaced by U+FFFD; it holds no byte below 0x20, no "<", ">" or
// "&" and no raw U+2028/U+2029; and every escape in it is one of the wire form's. The whole
// report built from eight such texts decodes to its eight members in their fixed order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json_wire.h"
#include "report.h"
#include "text.h"
#include "utf8_reference.h"

namespace {

using netcheck::fuzz::require;

std::size_t countInvalidBytes(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        char32_t cp;
        std::size_t len = netcheck::fuzz::decodeCodePoint(text, cp);
        if (len == 0) {
            ++count;
            len = 1;
        }
        text.remove_prefix(len);
    }
    return count;
}

// Checks the bytes of one encoded string (quotes included) against the wire form and returns
// how many \ufffd escapes it holds.
std::size_t checkWireBytes(std::string_view quoted) {
    require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
            "the value is quoted");
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    require(body.find("\xE2\x80\xA8") == std::string_view::npos &&
                body.find("\xE2\x80\xA9") == std::string_view::npos,
            "no raw U+2028 or U+2029");
    std::size_t replacements = 0;
    for (std::size_t k = 0; k < body.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(body[k]);
        require(c >= 0x20, "no raw control byte");
        require(c != '<' && c != '>' && c != '&', "no raw < > &");
        require(c != '"', "no unescaped quotation mark");
        if (c != '\\') continue;
        require(k + 1 < body.size(), "no dangling backslash");
        char e = body[++k];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't')
            continue;
        require(e == 'u' && k + 4 < body.size(), "only the wire form's escapes");
        std::string_view hex = body.substr(k + 1, 4);
        k += 4;
        require(hex.find_first_not_of("0123456789abcdef") == std::string_view::npos,
                "\\u escapes use lower-case hexadecimal");
        if (hex == "fffd") {
            ++replacements;
            continue;
        }
        if (hex == "003c" || hex == "003e" || hex == "0026" || hex == "2028" || hex == "2029")
            continue;
        require(hex.starts_with("00") && hex[2] <= '1', "\\u00XX only for control bytes");
        unsigned value = static_cast<unsigned>(std::stoul(std::string(hex), nullptr, 16));
        require(value != '\b' && value != '\f' && value != '\n' && value != '\r' && value != '\t',
                "controls with a short escape use it");
    }
    return replacements;
}

void checkString(std::string_view text) {
    std::string out = "[";  // appending keeps what is already there
    netcheck::appendJSONString(out, text);
    require(out.starts_with('['), "appending keeps the prefix");
    std::string_view quoted = std::string_view(out).substr(1);
    std::size_t replacements = checkWireBytes(quoted);
    require(replacements == countInvalidBytes(text), "one \\ufffd per invalid byte");

    std::string expected = netcheck::fuzz::replaceInvalidBytes(text);
    require(netcheck::toValidUTF8(text) == expected, "toValidUTF8 replaces each invalid byte");
    nlohmann::json decoded = nlohmann::json::parse(quoted, nullptr, false);
    require(decoded.is_string(), "the output is one JSON string");
    require(decoded.get_ref<const std::string&>() == expected, "the string round-trips");
}

void checkReport(FuzzedDataProvider& input) {
    netcheck::ClientData report;
    std::string* fields[] = {&report.School,        &report.LocalIP,        &report.PublicIP,
                             &report.ConfiguredDNS, &report.InterfacesInfo, &report.Routes,
                             &report.OutboundIF,    &report.C4Result};
    for (std::string* field : fields) *field = input.ConsumeRandomLengthString(256);
    static const char* const kKeys[] = {"school",         "local_ip",        "public_ip",
                                        "configured_dns", "interfaces_info", "routes",
                                        "outbound_if",    "c4_result"};

    std::string wire = netcheck::encodeReport(report);
    // Compact: white space can only occur inside strings, where it is a raw space.
    bool inString = false;
    for (std::size_t k = 0; k < wire.size(); ++k) {
        char c = wire[k];
        if (inString && c == '\\') {
            ++k;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString) {
            require(c != ' ', "no white space outside strings");
        }
    }
    nlohmann::ordered_json decoded = nlohmann::ordered_json::parse(wire, nullptr, false);
    require(decoded.is_object() && decoded.size() == 8, "the report is an object of eight members");
    std::size_t k = 0;
    for (const auto& [key, value] : decoded.items()) {
        require(key == kKeys[k], "members in their fixed order");
        require(value.is_string() && value.get_ref<const std::string&>() ==
                                         netcheck::fuzz::replaceInvalidBytes(*fields[k]),
                "each member round-trips");
        ++k;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkString(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider input(data, size);
    checkReport(input);
    return 0;
}
