// The framing rules a request's header section must meet before its body is read (RFC 9112):
// one unambiguous way to find where the body ends, and one Host.
#pragma once

#include <string_view>
#include <vector>

namespace collector {

struct RequestFraming {
    unsigned version = 11;                          // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::string_view> hosts;            // the value of each Host field line
    std::vector<std::string_view> transferCodings;  // the value of each Transfer-Encoding line
    bool contentLength = false;                     // a Content-Length field is present
};

struct FramingFault {
    int status = 0;  // 0: the framing is sound
    const char* reason = "";
};

// What is wrong with a request's framing, if anything. A fault means the connection must close
// after the reply: where this request's body ends, and so where the next request begins, is
// not known for sure.
FramingFault framingFault(const RequestFraming& request);

}  // namespace collector
