#include "request_framing.h"

#include <strings.h>

#include <string>

namespace collector {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The codings of all Transfer-Encoding lines in order, as one list; empty elements are allowed
// by the list syntax and skipped.
std::vector<std::string_view> codings(const std::vector<std::string_view>& lines) {
    std::vector<std::string_view> out;
    for (std::string_view line : lines) {
        while (!line.empty()) {
            const std::size_t comma = line.find(',');
            const std::string_view element = trimmed(line.substr(0, comma));
            if (!element.empty()) out.push_back(element);
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return out;
}

bool isChunked(std::string_view coding) {
    return coding.size() == 7 && strncasecmp(coding.data(), "chunked", 7) == 0;
}

// uri-host [ ":" port ]: a registered name, an IPv4 address or a bracketed IP literal.
bool validHost(std::string_view host) {
    for (const char c : host) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("-._~%!$&'()*+,;=:[]").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

FramingFault framingFault(const RequestFraming& request) {
    if (request.hosts.size() > 1) return {400, "more than one Host header"};
    if (request.hosts.empty() && request.version >= 11) return {400, "no Host header"};
    if (!request.hosts.empty() && !validHost(request.hosts.front()))
        return {400, "invalid Host header"};
    if (request.transferCodings.empty()) return {};
    // Either framing alone is clear; both at once is how a request is smuggled past a proxy
    // that reads the other one.
    if (request.contentLength) return {400, "Transfer-Encoding together with Content-Length"};
    if (request.version < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    const std::vector<std::string_view> list = codings(request.transferCodings);
    if (list.empty() || !isChunked(list.back()))
        return {400, "Transfer-Encoding whose final coding is not chunked"};
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        if (isChunked(list[i])) return {400, "chunked applied more than once"};
    }
    // Bodies are stored as sent and never decoded, so no other coding is understood.
    if (list.size() > 1) return {501, "transfer codings other than chunked are not supported"};
    return {};
}

}  // namespace collector
