#include "return_path.h"

#include <cctype>

#include "query_text.h"

namespace collector {

namespace {

// RFC 3986's path and query characters but "%", which must start an escape; "#" never reaches
// the server, and "\" some browsers read as "/".
bool urlByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    for (const char ok : std::string_view("-._~!$&'()*+,;=:@/?"))
        if (c == ok) return true;
    return false;
}

bool wellFormed(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
                return false;
            i += 2;
        } else if (!urlByte(path[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string returnPath(std::string_view next) {
    static const std::string home = "/admin/";
    // "/admin/" first rules out every "//host" and "/\host"; a dot segment, written or escaped,
    // could climb out of it, and the login itself would only send the browser round again.
    const std::string_view path = next.substr(0, next.find('?'));
    if (next.size() > kMaxReturnPath || path.substr(0, home.size()) != home || !wellFormed(next) ||
        path.find("..") != std::string_view::npos || path.find("%2e") != std::string_view::npos ||
        path.find("%2E") != std::string_view::npos || path.substr(0, 12) == "/admin/login")
        return home;
    return std::string(next);
}

std::string loginAddress(std::string_view target) {
    const std::string back = returnPath(target);
    if (back == "/admin/") return "/admin/login";
    return "/admin/login?next=" + percentEncode(back);
}

}  // namespace collector
