/*
 * Turns passwords into salted PBKDF2 hashes and checks them, issues and checks signed session
 * tokens, and limits login attempts for each client. One session key signs both the session tokens
 * and the form tokens bound to a session id. The limiter expects reserveLogin before the password
 * check and finishLogin after it, and its map is touched only under its mutex. A hash, digest or
 * session token that cannot be made comes back as an empty string, which callers must test for.
 */
#include "admin_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "secret_file.h"
#include "text.h"

namespace collector {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kKeyBytes = 32;
constexpr int kMaxIterations = 100000000;

std::string toHex(const unsigned char* data, std::size_t size) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// Takes only the lower-case digits that toHex writes, two for each byte: "4a" gives 4 * 16 + 10 =
// 74. Empty text succeeds with an empty out, and after a failure out may hold a part.
bool fromHex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = hex[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
    }
    return true;
}

std::string derive(std::string_view password, const std::string& salt, int iterations) {
    unsigned char out[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out,
                          out) != 1)
        return "";
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string mac(const std::string& key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
    return toHex(out, length);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guessed MAC or hash was right. The sizes are compared first because it reads a.size() bytes
// from both.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string formToken(const std::string& key, std::string_view sessionId) {
    if (sessionId.empty()) return "";
    // The "form." prefix keeps the two uses of the key apart: checkSessionToken refuses a body
    // that does not begin with digits, so a form token's MAC cannot stand in for a session
    // token's.
    return mac(key, "form." + std::string(sessionId));
}

bool formTokenMatches(const std::string& key, std::string_view sessionId, std::string_view token) {
    // formToken gives "" for an empty session id, which would equal an empty token, so both are
    // refused first.
    return !sessionId.empty() && !token.empty() && sameBytes(formToken(key, sessionId), token);
}

int passwordIterations() {
#ifdef NETCHECK_TEST_HOOKS
    static const int iterations = [] {
        const char* text = std::getenv("NETCHECK_TEST_PASSWORD_ITERATIONS");
        if (text == nullptr) return kPasswordIterations;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // The variable can only lower the count, and to no less than 1000; anything else, trailing
        // characters included, leaves kPasswordIterations.
        const bool usable = end != text && *end == '\0' && value >= 1000;
        return usable && value < kPasswordIterations ? static_cast<int>(value)
                                                     : kPasswordIterations;
    }();
    return iterations;
#else
    return kPasswordIterations;
#endif
}

std::string passwordProblem(std::string_view password) {
    if (netcheck::trimSpace(password).empty()) return "the password is only white space";
    std::size_t characters = 0;
    for (char c : password)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    if (characters < kMinPasswordCharacters)
        return "the password has " + std::to_string(characters) +
               " characters; it needs at least " + std::to_string(kMinPasswordCharacters);
    return "";
}

std::string hashPassword(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    const std::string saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    const int iterations = passwordIterations();
    const std::string hash = derive(password, saltBytes, iterations);
    if (hash.empty()) return "";
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + toHex(salt, sizeof salt) +
           "$" + toHex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

bool parsePasswordHash(std::string_view text, PasswordHash& out) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    constexpr std::string_view kScheme = "pbkdf2-sha256$";
    if (text.substr(0, kScheme.size()) != kScheme) return false;
    text.remove_prefix(kScheme.size());
    // With the scheme cut off, "1000$ab$..." gives a = 4 and b = 7, so the salt is the two
    // characters from position 5. Nine digits are enough for kMaxIterations and cannot overflow
    // the sum.
    const std::size_t a = text.find('$');
    const std::size_t b = a == std::string_view::npos ? a : text.find('$', a + 1);
    if (b == std::string_view::npos || a == 0 || a > 9) return false;
    long long iterations = 0;
    for (char c : text.substr(0, a)) {
        if (c < '0' || c > '9') return false;
        iterations = iterations * 10 + (c - '0');
    }
    PasswordHash parsed;
    if (iterations < 1 || iterations > kMaxIterations) return false;
    parsed.iterations = static_cast<int>(iterations);
    if (!fromHex(text.substr(a + 1, b - a - 1), parsed.salt) || parsed.salt.empty() ||
        !fromHex(text.substr(b + 1), parsed.hash) || parsed.hash.size() != kHashBytes)
        return false;
    // out is assigned only here, so refused text leaves the caller's value unchanged.
    out = std::move(parsed);
    return true;
}

std::string weakHashProblem(const PasswordHash& hash) {
    if (hash.iterations < passwordIterations())
        return "its hash has " + std::to_string(hash.iterations) + " iterations, fewer than the " +
               std::to_string(passwordIterations()) + " that --hash-password uses";
    if (hash.salt.size() < kSaltBytes)
        return "its salt has " + std::to_string(hash.salt.size()) + " bytes, fewer than the " +
               std::to_string(kSaltBytes) + " that --hash-password uses";
    return "";
}

bool checkPassword(const PasswordHash& stored, std::string_view password) {
    // Uses the stored salt and iteration count, not the current ones, so hashes made with another
    // count still verify. A failed derivation is refused before the comparison.
    const std::string derived = derive(password, stored.salt, stored.iterations);
    return !derived.empty() && sameBytes(derived, stored.hash);
}

namespace {

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
    return toHex(digest, size);
}

}  // namespace

// The tag covers the count, salt and hash, so rehashing the same password changes it too, through
// the new salt.
std::string passwordTag(const PasswordHash& hash) {
    return sha256Hex(std::to_string(hash.iterations) + "$" + hash.salt + "$" + hash.hash);
}

std::string sessionDigest(std::string_view id) {
    return sha256Hex(id);
}

bool loadSessionKey(const std::string& path, std::string& key, std::string& error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        unsigned char fresh[kKeyBytes];
        if (RAND_bytes(fresh, sizeof fresh) != 1) {
            error = "cannot make a session key";
            return false;
        }
        // O_EXCL: two collectors starting at once cannot both write it.
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out >= 0) {
            const bool written =
                write(out, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh);
            // A key that was not fully written and synced is removed, so the next start makes a
            // new one rather than finding a broken file.
            const bool synced = fsync(out) == 0;
            close(out);
            OPENSSL_cleanse(fresh, sizeof fresh);
            if (!written || !synced) {
                unlink(path.c_str());
                error = "cannot write session key " + path;
                return false;
            }
        } else if (errno != EEXIST) {
            error = "cannot create session key " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    // The key is read back from the file even after creating it here: when another collector won
    // the creation (EEXIST), both then use the key that is on disk.
    std::string text;
    FileStamp stamp;
    if (!readSecretFile(path, "session key", kKeyBytes + 1, false, text, stamp, error))
        return false;
    const bool whole = text.size() == kKeyBytes;
    if (whole) key = text;
    OPENSSL_cleanse(text.data(), text.size());
    if (!whole) {
        error = "session key " + path + " is not " + std::to_string(kKeyBytes) + " bytes";
        return false;
    }
    return true;
}

std::string makeSessionToken(const std::string& key, std::int64_t now, std::string& id) {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return "";
    id = toHex(nonce, sizeof nonce);
    // The MAC covers the expiry and the id together, so neither can be changed without the key.
    // None of the token's three parts holds a dot, which lets the dots separate them.
    const std::string body = std::to_string(now + kSessionLifetime.count()) + "." + id;
    return body + "." + mac(key, body);
}

std::string checkSessionToken(const std::string& key, std::string_view token, std::int64_t now) {
    // In "1700003600.ab12.MAC" the last dot is at 15 and the body's first at 10. The length is
    // bounded before a MAC is computed.
    const std::size_t last = token.rfind('.');
    if (last == std::string_view::npos || token.size() > 256) return "";
    const std::string_view body = token.substr(0, last);
    if (!sameBytes(mac(key, body), token.substr(last + 1))) return "";
    const std::size_t dot = body.find('.');
    std::int64_t expires = 0;
    // Up to 18 digits fit a 64-bit integer, whose maximum has 19.
    if (dot == 0 || dot == std::string_view::npos || dot > 18) return "";
    for (char c : body.substr(0, dot)) {
        if (c < '0' || c > '9') return "";
        expires = expires * 10 + (c - '0');
    }
    const std::string_view id = body.substr(dot + 1);
    if (now >= expires || id.empty()) return "";
    return std::string(id);
}

// Counts the attempt before its password is checked, so attempts running side by side cannot pass
// the limit together; finishLogin takes it back unless the login failed.
bool reserveLogin(LoginLimiter& limiter, const Peer& peer,
                  std::chrono::steady_clock::time_point now) {
    const std::string& key = peer.limitKey;
    std::lock_guard<std::mutex> lock(limiter.mutex);
    // Old entries go once the map grows, so many clients cannot grow it without bound.
    if (limiter.peers.size() > 10000) {
        std::erase_if(limiter.peers, [&](const auto& entry) {
            return now - entry.second.since >= LoginLimiter::kFailureWindow;
        });
    }
    LoginLimiter::Entry& entry = limiter.peers[key];
    // The window runs from its first attempt and later ones do not extend it. Resetting ahead of
    // the limit test lets a blocked client in again once the window has passed.
    if (entry.attempts > 0 && now - entry.since >= LoginLimiter::kFailureWindow) entry.attempts = 0;
    if (entry.attempts >= LoginLimiter::kMaxFailures) return false;
    if (entry.attempts == 0) entry.since = now;
    ++entry.attempts;
    return true;
}

bool loginsUsedUp(LoginLimiter& limiter, const Peer& peer,
                  std::chrono::steady_clock::time_point now) {
    const std::string& key = peer.limitKey;
    std::lock_guard<std::mutex> lock(limiter.mutex);
    // Looking up with find keeps a mere question from adding an entry. An entry whose window has
    // passed does not block, though its count is still high.
    const auto found = limiter.peers.find(key);
    return found != limiter.peers.end() && found->second.attempts >= LoginLimiter::kMaxFailures &&
           now - found->second.since < LoginLimiter::kFailureWindow;
}

void finishLogin(LoginLimiter& limiter, const Peer& peer, LoginOutcome outcome) {
    if (outcome == LoginOutcome::Failed) return;
    const std::string& key = peer.limitKey;
    std::lock_guard<std::mutex> lock(limiter.mutex);
    const auto found = limiter.peers.find(key);
    // The entry may be gone already, through another login's success or the clearing of old
    // entries.
    if (found == limiter.peers.end()) return;
    // A success drops the entry with its earlier failures. An outcome that is neither success nor
    // failure takes back one attempt, so 3 becomes 2, and the entry goes at 0.
    if (outcome == LoginOutcome::Succeeded || --found->second.attempts <= 0)
        limiter.peers.erase(found);
}

}  // namespace collector
