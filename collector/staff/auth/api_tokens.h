// Bearer tokens for the scripts' API under /api/v1/. The token file (a secret file, like the
// staff password file) holds one line per token: its SHA-256 in hex, the account it belongs to
// ("@NAME", staff_accounts.h; a line without one is the service's own, as before accounts) and
// a name. A token carries its account's state: disabled or removed, the token is refused. Tokens are long
// random strings, so one fast hash is enough; the file is looked at (one stat) at every request,
// so a line removed from it refuses its token from the next request on.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_file.h"

namespace collector {

// The shortest token hash-token takes: 128 bits written in hex.
inline constexpr std::size_t kMinTokenLength = 32;
// Longer Authorization values are refused unread.
inline constexpr std::size_t kMaxTokenLength = 512;

struct ApiToken {
    std::string hash;  // the 32 bytes of SHA-256
    std::string name;
    std::string account;  // "" for a line without one
};

struct ApiTokens {
    std::mutex mutex;
    std::string path;
    FileStamp seen;
    std::optional<std::vector<ApiToken>> tokens;  // none while the file cannot be used
};

// The lines of a token file: "HEX [@ACCOUNT] NAME", 64 hex digits (either case), white space,
// the account's name after "@" and white space, a name of printable characters; blank lines and
// "#" comments allowed. False with error naming the line.
bool parseTokenFile(std::string_view text, std::vector<ApiToken>& out, std::string& error);

// Whether a token's name can stand in its line: not empty, no control characters.
bool validTokenName(std::string_view name);

// Reads the token file; false with error naming the file and the fault (its mode too).
bool loadTokenFile(ApiTokens& tokens, const std::string& path, std::string& error);

// Reads the file again when it is no longer the one last read; while it cannot be used (gone,
// a bad mode or line) every token is refused, and stderr says so once.
void refreshTokenFile(ApiTokens& tokens);

enum class TokenCheck { Valid, Invalid, Unavailable };
// Compares token's hash with every line's, each in constant time and all of them always.
// found receives the matching line.
TokenCheck checkToken(ApiTokens& tokens, std::string_view token, ApiToken* found = nullptr);

// The token of an "Authorization: Bearer TOKEN" value (the scheme in any letter case), or "".
std::string_view bearerToken(std::string_view authorization);

// SHA-256 of token as 64 lower-case hex digits.
std::string tokenHashHex(std::string_view token);

// Why hash-token refuses token, or "": shorter than kMinTokenLength, longer than
// kMaxTokenLength, or holding characters other than printable ASCII.
std::string tokenProblem(std::string_view token);

}  // namespace collector
