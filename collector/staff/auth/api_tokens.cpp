/*
 * Turns the token file into a list of hashes and matches bearer tokens against it. A request's
 * header goes through bearerToken, then checkToken hashes the result and compares it with the list
 * that loadTokenFile or refreshTokenFile last stored under the mutex. An empty optional means the
 * file cannot be used, which is kept apart from a usable file that lists no tokens. The helpers
 * tokenProblem and tokenHashHex need no ApiTokens.
 */
#include "api_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "staff_accounts.h"
#include "text.h"

namespace collector {

namespace {

constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes two digits to a byte: "4f" gives 4 * 16 + 15 = 79. The length test comes first, so hex[i
// + 1] is always in range. On a bad digit out keeps the bytes decoded so far, so callers must drop
// it when this returns false.
bool hashFromHex(std::string_view hex, std::string& out) {
    if (hex.size() != 2 * kHashBytes) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Returns the 32 raw bytes, or "" if the digest fails; checkToken tests the size so that such a
// result matches no line.
std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != kHashBytes)
        return "";
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// RFC 6750's b64token characters.
bool tokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Under tokens.mutex.
bool readTokenFile(ApiTokens& tokens, std::vector<ApiToken>& out, std::string& error) {
    std::string text;
    // The cap passed is one byte above the limit, so that the test below can refuse a text of
    // 1048577 bytes while one of exactly 1048576 passes it.
    if (!readSecretFile(tokens.path, "API token file", kMaxTokenFileBytes + 1, true, text,
                        tokens.seen, error))
        return false;
    if (text.size() > kMaxTokenFileBytes) {
        error = "API token file " + tokens.path + " is over 1 MiB";
        return false;
    }
    if (!parseTokenFile(text, out, error)) {
        error = "API token file " + tokens.path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace

bool validTokenName(std::string_view name) {
    bool printable = !name.empty();
    // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 names, are accepted even where char
    // is signed.
    for (char c : name) printable = printable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    return printable;
}

bool parseTokenFile(std::string_view text, std::vector<ApiToken>& out, std::string& error) {
    // Collected apart and moved to out at the end, so one bad line rejects the whole text and
    // leaves out untouched.
    std::vector<ApiToken> parsed;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's place in the file.
        ++number;
        line = netcheck::trimSpace(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t gap = line.find_first_of(" \t");
        ApiToken token;
        std::string_view name =
            gap == std::string_view::npos ? "" : netcheck::trimSpace(line.substr(gap));
        bool accountValid = true;
        if (name.starts_with('@')) {
            // For "@ops nightly" word is 4: the account is "ops" and the name "nightly". With
            // "@ops" alone, find_first_of gives npos, min turns it into the size, and the name
            // left is empty, which is refused below.
            const std::size_t word = std::min(name.find_first_of(" \t"), name.size());
            token.account = std::string(name.substr(1, word - 1));
            accountValid = validAccountName(token.account);
            name = netcheck::trimSpace(name.substr(word));
        }
        // Without a gap the substr takes the whole line as the hash, but the name is then empty
        // and the line is refused anyway.
        if (!hashFromHex(line.substr(0, gap), token.hash) || !validTokenName(name) ||
            !accountValid) {
            error = "line " + std::to_string(number) +
                    " is not \"SHA256-HEX [@ACCOUNT] NAME\" (64 hex digits, a space, an "
                    "account's name after @, a name)";
            return false;
        }
        token.name = std::string(name);
        parsed.push_back(std::move(token));
    }
    out = std::move(parsed);
    return true;
}

bool loadTokenFile(ApiTokens& tokens, const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(tokens.mutex);
    tokens.path = path;
    std::vector<ApiToken> read;
    if (!readTokenFile(tokens, read, error)) return false;
    tokens.tokens = std::move(read);
    return true;
}

void refreshTokenFile(ApiTokens& tokens) {
    std::lock_guard<std::mutex> lock(tokens.mutex);
    struct stat st {};
    const bool present = stat(tokens.path.c_str(), &st) == 0;
    const FileStamp stamp = present ? stampOf(st) : FileStamp{};
    if (sameStamp(stamp, tokens.seen)) return;
    // Noted before the outcome is known, so a file that has gone is dealt with once and not at
    // each request.
    tokens.seen = stamp;
    std::vector<ApiToken> read;
    std::string error = "API token file " + tokens.path + " is gone";
    if (present && readTokenFile(tokens, read, error)) {
        // Reported just on the change from unusable to usable; an ordinary edit replaces the list
        // silently.
        if (!tokens.tokens)
            std::fprintf(stderr, "netcheck-collector: API token file %s can be used again\n",
                         tokens.path.c_str());
        tokens.tokens = std::move(read);
        return;
    }
    if (tokens.tokens)
        std::fprintf(stderr, "netcheck-collector: %s; every API token refused until it is fixed\n",
                     error.c_str());
    // The old list is dropped, not kept as a fallback: checkToken answers Unavailable until a
    // later read succeeds.
    tokens.tokens.reset();
}

TokenCheck checkToken(ApiTokens& tokens, std::string_view token, ApiToken* match) {
    // Hashed before the lock is taken, so requests do not wait for each other's hashing.
    const std::string hash = sha256(token);
    std::lock_guard<std::mutex> lock(tokens.mutex);
    if (!tokens.tokens) return TokenCheck::Unavailable;
    const ApiToken* found = nullptr;
    for (const ApiToken& t : *tokens.tokens) {
        const bool same =
            hash.size() == kHashBytes && CRYPTO_memcmp(hash.data(), t.hash.data(), kHashBytes) == 0;
        // No early exit, so the time does not tell which line matched. When two lines hold the
        // same hash, the first one's name and account count.
        if (same && found == nullptr) found = &t;
    }
    // bearerToken returns "" for a header it refuses, so an empty token is invalid whatever hashes
    // the file lists.
    if (found == nullptr || token.empty()) return TokenCheck::Invalid;
    // Copied while the mutex is held, as found points into a vector that a refresh may replace.
    if (match != nullptr) *match = *found;
    return TokenCheck::Valid;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view bearerToken(std::string_view authorization) {
    authorization = netcheck::trimSpace(authorization);
    constexpr std::string_view kScheme = "bearer";
    // The size test keeps the index of the separator in range. The separator is required, so
    // "BearerX" is refused, while "bearer  X" gives "X".
    if (authorization.size() <= kScheme.size() ||
        strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0 ||
        (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t'))
        return "";
    const std::string_view token = netcheck::trimSpace(authorization.substr(kScheme.size()));
    if (token.size() > kMaxTokenLength) return "";
    for (char c : token)
        if (!tokenCharacter(c)) return "";
    return token;
}

std::string tokenHashHex(std::string_view token) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (const char byte : sha256(token)) {
        // Made unsigned before the shift, as a negative char would index outside kHex. The byte
        // 0xE3 gives "e", then "3".
        const auto c = static_cast<unsigned char>(byte);
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Lengths of 32 and 512 themselves pass. It applies the same character test and upper limit as
// bearerToken, so a token accepted here is not turned away there for its form.
std::string tokenProblem(std::string_view token) {
    if (token.size() < kMinTokenLength)
        return "the token has " + std::to_string(token.size()) + " characters; it needs at least " +
               std::to_string(kMinTokenLength) + " (e.g. openssl rand -hex 32)";
    if (token.size() > kMaxTokenLength)
        return "the token is over " + std::to_string(kMaxTokenLength) + " characters";
    for (char c : token)
        if (!tokenCharacter(c))
            return "the token holds characters other than A-Z a-z 0-9 - . _ ~ + / =";
    return "";
}

}  // namespace collector
