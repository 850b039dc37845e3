// The urlencoded decoding of the login form and of query strings (parseQuery). Properties:
// - decoding never yields more bytes than its input: all names and values together are at
//   most as long as the text;
// - percentEncode then parseQuery gives back any bytes exactly, as name and as value, and the
//   first of two fields of one name wins.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "query_text.h"

namespace {

using netcheck::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string whole(reinterpret_cast<const char*>(data), size);
    std::size_t decoded = 0;
    for (const auto& [name, value] : collector::parseQuery(whole))
        decoded += name.size() + value.size();
    require(decoded <= whole.size(), "decoding yields no more bytes than its input");

    FuzzedDataProvider in(data, size);
    const std::string first = in.ConsumeRandomLengthString(256);
    const std::string second = in.ConsumeRandomLengthString(256);
    const std::string rest = in.ConsumeRemainingBytesAsString();

    const std::string encoded = collector::percentEncode(first);
    require(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-._~%") == std::string::npos,
            "percentEncode writes only unreserved characters and escapes");
    auto form = collector::parseQuery("password=" + encoded +
                                      "&password=" + collector::percentEncode(second) + "&" + rest);
    require(form["password"] == first, "an encoded value decodes to its bytes; the first wins");
    if (!first.empty()) {
        auto named = collector::parseQuery(encoded + "=" + collector::percentEncode(second));
        require(
            named.size() == 1 && named.begin()->first == first && named.begin()->second == second,
            "an encoded name and value decode to their bytes");
    }
    return 0;
}
