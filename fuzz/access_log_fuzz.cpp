// The access log's line (logLine) for a request whose peer, method, target and user agent are
// any bytes, with a time, status, size and duration of the kinds the server gives. Properties:
// - the line is one line of printable ASCII;
// - it splits on spaces into time, peer, method, path, status, bytes and milliseconds, then the
//   user agent in double quotes with none inside;
// - undoing the %XX escapes gives back the peer's text, the method and the path (targetPath of
//   the target), and undoing the \xHH escapes the user agent's first kMaxLoggedUserAgent bytes;
//   an empty field reads "-";
// - status, bytes and milliseconds are the numbers given, the time ends in its milliseconds and
//   the zone's offset.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "access_log.h"
#include "fuzz_check.h"

namespace {

using netcheck::fuzz::require;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the escapes that start with lead ("%" or "\\x"); every lead must begin one.
std::string unescape(std::string_view text, std::string_view lead) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, lead.size()) != lead) {
            out += text[i];
            continue;
        }
        const std::size_t at = i + lead.size();
        require(at + 2 <= text.size() && hexValue(text[at]) >= 0 && hexValue(text[at + 1]) >= 0,
                "every escape is complete");
        out += static_cast<char>(hexValue(text[at]) * 16 + hexValue(text[at + 1]));
        i = at + 1;
    }
    return out;
}

std::string orDash(std::string value) {
    return value.empty() ? "-" : value;
}

std::vector<std::string_view> splitSpaces(std::string_view text, std::size_t count) {
    std::vector<std::string_view> fields;
    while (fields.size() < count) {
        const std::size_t space = text.find(' ');
        require(space != std::string_view::npos, "the line has all its fields");
        fields.push_back(text.substr(0, space));
        text.remove_prefix(space + 1);
    }
    fields.push_back(text);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    collector::AccessEntry entry;
    // From 1970 to 2255 (the clock counts nanoseconds in 64 bits), as the server's clock gives;
    // sizes and durations as it counts them.
    const auto millis = in.ConsumeIntegralInRange<std::int64_t>(0, 9'000'000'000'000);
    entry.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    entry.status = in.ConsumeIntegralInRange<int>(100, 599);
    entry.bytesSent = in.ConsumeIntegral<std::size_t>();
    const auto micros = in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 50);
    entry.duration = std::chrono::microseconds(micros);
    entry.peer = in.ConsumeRandomLengthString(64);
    entry.method = in.ConsumeRandomLengthString(32);
    const std::string target = in.ConsumeRandomLengthString(512);
    entry.path = collector::targetPath(target);
    entry.userAgent = in.ConsumeRemainingBytesAsString();

    const std::string line = collector::logLine(entry);
    for (const char c : line) {
        require(c >= 0x20 && c < 0x7f, "the line is one line of printable ASCII");
    }
    const std::vector<std::string_view> fields = splitSpaces(line, 7);
    require(unescape(fields[1], "%") == orDash(entry.peer),
            "the peer reads back");
    require(unescape(fields[2], "%") == orDash(entry.method), "the method reads back");
    require(unescape(fields[3], "%") == orDash(entry.path), "the path reads back");
    require(fields[4] == std::to_string(entry.status), "the status is as given");
    require(fields[5] == std::to_string(entry.bytesSent), "the size is as given");
    char ms[32];
    std::snprintf(ms, sizeof ms, "%lld.%03lld", static_cast<long long>(micros / 1000),
                  static_cast<long long>(micros % 1000));
    require(fields[6] == ms, "the duration is in milliseconds");

    const std::string_view time = fields[0];
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis % 1000));
    require(time.size() > 10 && time.substr(time.size() - 10, 4) == fraction &&
                (time[time.size() - 6] == '+' || time[time.size() - 6] == '-') &&
                time[time.size() - 3] == ':',
            "the time ends in its milliseconds and the zone's offset");

    const std::string_view quoted = fields[7];
    require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
                quoted.substr(1, quoted.size() - 2).find('"') == std::string_view::npos,
            "the user agent is in quotes, with none inside");
    const std::string agent = entry.userAgent.substr(0, collector::kMaxLoggedUserAgent);
    require(unescape(quoted.substr(1, quoted.size() - 2), "\\x") == orDash(agent),
            "the user agent reads back");
    return 0;
}
