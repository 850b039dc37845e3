// trimSpace against a decode-then-trim oracle: the input is split into code points (each
// invalid byte a unit of its own), white-space units are dropped from both ends, and the
// result must be exactly that range of the input. Idempotence is checked as well.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "text.h"
#include "utf8_reference.h"

namespace {

using netcheck::fuzz::require;

// The white space of an input line, as code points.
bool isLineSpace(char32_t cp) {
    switch (cp) {
        case 0x20:
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

struct Unit {
    std::size_t offset;
    std::size_t length;
    bool space;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<Unit> units;
    for (std::size_t pos = 0; pos < input.size();) {
        char32_t cp = 0;
        std::size_t len = netcheck::fuzz::decodeCodePoint(input.substr(pos), cp);
        bool valid = len != 0;
        if (!valid) len = 1;
        units.push_back({pos, len, valid && isLineSpace(cp)});
        pos += len;
    }
    std::size_t first = 0, last = units.size();
    while (first < last && units[first].space) ++first;
    while (last > first && units[last - 1].space) --last;
    std::size_t begin = first < last ? units[first].offset : 0;
    std::size_t end = first < last ? units[last - 1].offset + units[last - 1].length : 0;

    std::string_view trimmed = netcheck::trimSpace(input);
    if (first == last) {
        require(trimmed.empty(), "an all-space input trims to nothing");
    } else {
        require(trimmed.data() == input.data() + begin, "trimming starts at the first non-space");
        require(trimmed.size() == end - begin, "trimming ends after the last non-space");
    }
    std::string_view again = netcheck::trimSpace(trimmed);
    require(again.data() == trimmed.data() && again.size() == trimmed.size(),
            "trimming is idempotent");
    return 0;
}
