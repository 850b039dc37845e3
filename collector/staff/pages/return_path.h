// Where a login returns to: the staff page that sent the browser to the login, carried through
// the form as "next". Only a path of this site's staff pages is ever taken, so that a link to
// the login cannot send staff on to another site once they have typed the password.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// next when it is a path (and query) under /admin/ written in URL characters alone, at most
// kMaxReturnPath bytes; otherwise "/admin/". Rejected: another scheme or host ("https://x",
// "//x", "/\x"), a backslash, a control byte, a space, non-ASCII, a bad %-escape, "..".
std::string returnPath(std::string_view next);

// The login's address for a request to target (path and query as sent), carrying it as next.
std::string loginAddress(std::string_view target);

inline constexpr std::size_t kMaxReturnPath = 2048;

}  // namespace collector
