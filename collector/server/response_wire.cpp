/*
 * Appends the head of an HTTP/1.x reply to the caller's string; the body is not written here.
 * Content-Type, the reply's own headers and the standard ones count as one numbered sequence.
 * Before a field is written, the rest of that sequence is searched for its name, so the last one
 * wins without a merged list being built. The Connection and framing fields come after it, worked
 * out from the version, keepAlive, the status and the framing.
 */
#include "response_wire.h"

#include <strings.h>

#include <cstdint>
#include <string_view>

namespace collector {

namespace {

// RFC 9110's reason phrases for the statuses a reply may carry; others go without one, which
// HTTP allows.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "";
    }
}

// Sizes are compared first: a view need not end in a null byte, and equal sizes keep strncasecmp
// inside both.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a field called name comes after position `after` of the sequence Content-Type, own,
// standard (position 0 is Content-Type).
bool replacedLater(std::string_view name, std::size_t after, const HttpResponse& reply,
                   const StandardHeaders& standard) {
    // The count goes up for every field, compared or not, and carries on into the second loop.
    // With two own headers the standard ones start at 3, and after = 1 compares from position 2
    // on.
    std::size_t position = 1;
    for (const auto& field : reply.headers) {
        if (position++ > after && sameName(field.first, name)) return true;
    }
    for (const auto& field : standard) {
        if (position++ > after && sameName(field.first, name)) return true;
    }
    return false;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

void appendResponseHead(std::string& out, const HttpResponse& reply,
                        const StandardHeaders& standard, unsigned version, bool keepAlive,
                        BodyFraming framing) {
    out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    out.append(std::to_string(reply.status));
    // This space stays even without a reason phrase, as the status line's syntax asks: 418 gives
    // "HTTP/1.1 418 " and then the line end.
    out.push_back(' ');
    out.append(reasonPhrase(reply.status));
    out.append("\r\n");
    if (!replacedLater("Content-Type", 0, reply, standard))
        appendField(out, "Content-Type", reply.contentType);
    // Must number fields as replacedLater does, or a field could find itself and vanish. An own
    // Cache-Control at 1 is skipped when the standard one stands at 3, which is then written.
    std::size_t position = 1;
    for (const auto& [name, value] : reply.headers) {
        if (!replacedLater(name, position++, reply, standard)) appendField(out, name, value);
    }
    for (const auto& [name, value] : standard) {
        if (!replacedLater(name, position++, reply, standard)) appendField(out, name, value);
    }
    // HTTP/1.1 keeps a connection unless told; HTTP/1.0 closes it unless told.
    if (version >= 11 && !keepAlive) appendField(out, "Connection", "close");
    if (version < 11 && keepAlive) appendField(out, "Connection", "keep-alive");
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // A streamed body of a length known beforehand says it; any other, its own size.
    const std::uint64_t length = reply.streamLength ? *reply.streamLength : reply.body.size();
    // An empty body still gets "Content-Length: 0", so that a client on a kept connection does not
    // wait for one. UntilClose matches neither test and adds no field.
    if (!bodiless && framing == BodyFraming::Length)
        appendField(out, "Content-Length", std::to_string(length));
    if (!bodiless && framing == BodyFraming::Chunked)
        appendField(out, "Transfer-Encoding", "chunked");
    out.append("\r\n");
}

}  // namespace collector
