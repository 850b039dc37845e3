// The public-address reply decoder against an oracle built on nlohmann-json's DOM parser with a
// parse callback (a different path through the library than the decoder's SAX reader):
//   - only the first JSON value counts; what follows it is never read;
//   - the first value must be an object or null;
//   - top-level members named "ip" in any letter case: a string is kept (the last one wins),
//     null changes nothing, any other value spoils the whole reply.
// Invalid UTF-8 is read as U+FFFD before parsing, as the decoder documents.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "public_ip.h"
#include "text.h"
#include "utf8_reference.h"

namespace {

using netcheck::fuzz::require;
using nlohmann::json;

bool isIPName(const std::string& name) {
    if (name.size() != 2) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(name[0]) == 'i' && lower(name[1]) == 'p';
}

// The address the reply carries, or nothing when the reply is spoilt.
std::optional<std::string> expectedAddress(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not JSON
    std::string text = netcheck::toValidUTF8(body);

    // Where the first value ends: reading one value from a stream stops right after it.
    std::istringstream stream(text);
    json first;
    try {
        stream >> first;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    // A number is read one character too far, but a number is no valid reply anyway.
    if (!first.is_object() && !first.is_null()) return std::nullopt;
    auto consumed = stream.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
    require(consumed >= 0, "the stream position is known");
    std::string firstValue = text.substr(0, static_cast<std::size_t>(consumed));

    std::string address;
    bool spoilt = false;
    bool pendingIP = false;  // the last top-level key named "ip"
    auto judge = [&](const json& value) {
        if (value.is_string()) {
            address = value.get<std::string>();
        } else if (!value.is_null()) {
            spoilt = true;
        }
    };
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        bool isValue = event == E::value || event == E::object_end || event == E::array_end;
        if (depth == 0 && isValue) {
            if (!parsed.is_object() && !parsed.is_null()) spoilt = true;
        } else if (depth == 1 && event == E::key) {
            pendingIP = isIPName(parsed.get<std::string>());
        } else if (depth == 1 && isValue) {
            if (pendingIP) judge(parsed);
            pendingIP = false;
        }
        return true;
    };
    json whole = json::parse(firstValue, callback, false);
    require(!whole.is_discarded(), "the first value parses on its own");
    if (spoilt) return std::nullopt;
    return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string got = netcheck::decodePublicIP(body);
    std::optional<std::string> expected = expectedAddress(body);
    require(got == expected.value_or(""), "decoder agrees with the oracle");
    require(netcheck::fuzz::replaceInvalidBytes(got) == got, "the address is valid UTF-8");
    return 0;
}
