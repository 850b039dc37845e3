/*
 * Hashes and checks the staff password, signs and checks session tokens, and counts failed logins
 * per peer. hashPassword and checkPassword both go through derive, the second with the salt and
 * iteration count that parsePasswordHash read. Tokens carry their own expiry and MAC, so no
 * session is stored here: the key from loadSessionKey is what ties making a token to checking it,
 * and a token signed with another key is refused. The limiter's map is shared state under its own
 * mutex, and loginAllowed should run before recordLogin because it drops the expired entry.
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
#include <cstring>
#include <vector>

namespace collector {

namespace {

constexpr std::size_t kSaltBytes = 16;
// The size of a SHA-256 digest; parsePasswordHash refuses a stored hash of another length, so
// changing this invalidates existing password files.
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kKeyBytes = 32;
// Bounds the count read from a password file, since each login check costs time in proportion to
// it; the value also fits the int that PBKDF2 takes.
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

// Takes lowercase digits only, as toHex writes them: "1f" gives 1 * 16 + 15 = 31, while "1F"
// fails. On a bad digit, out keeps the bytes decoded so far, so callers must discard it.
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

// Returns raw bytes, not hex, and an empty string when OpenSSL fails; both callers test for empty
// before using the result.
std::string derive(std::string_view password, const std::string& salt, int iterations) {
    unsigned char out[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out,
                          out) != 1)
        return "";
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Gives lowercase hex, 64 characters for SHA-256, so the result can stand in a cookie and be
// compared as text.
std::string mac(const std::string& key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
    return toHex(out, length);
}

// Returns at once when the lengths differ, so only the contents are compared in constant time; the
// digests compared here have a fixed, publicly known length.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string hashPassword(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    const std::string saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    const std::string hash = derive(password, saltBytes, kPasswordIterations);
    if (hash.empty()) return "";
    return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + toHex(salt, sizeof salt) +
           "$" + toHex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

// Fills a local PasswordHash and moves it to out at the end, so a failed parse leaves out as it
// was.
bool parsePasswordHash(std::string_view text, PasswordHash& out) {
    // Without a newline, find gives npos and substr keeps the whole text; a trailing carriage
    // return goes too, so files with CRLF line ends parse.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    constexpr std::string_view kScheme = "pbkdf2-sha256$";
    if (text.substr(0, kScheme.size()) != kScheme) return false;
    text.remove_prefix(kScheme.size());
    const std::size_t a = text.find('$');
    const std::size_t b = a == std::string_view::npos ? a : text.find('$', a + 1);
    // At most nine digits reach the loop, so iterations stays below 1000000000 and cannot overflow
    // before the range check.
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
    out = std::move(parsed);
    return true;
}

bool checkPassword(const PasswordHash& stored, std::string_view password) {
    const std::string derived = derive(password, stored.salt, stored.iterations);
    // The empty test matters: without it a failed derivation would match a PasswordHash whose hash
    // is still empty.
    return !derived.empty() && sameBytes(derived, stored.hash);
}

// Tries to open the file first and makes a key only on ENOENT; a symbolic link or a permission
// error is reported, not replaced.
bool loadSessionKey(const std::string& path, std::string& key, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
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
            const bool synced = fsync(out) == 0;
            close(out);
            OPENSSL_cleanse(fresh, sizeof fresh);
            // A key that did not reach the disk is removed, so the next start makes a new one
            // instead of finding a short file.
            if (!written || !synced) {
                unlink(path.c_str());
                error = "cannot write session key " + path;
                return false;
            }
        } else if (errno != EEXIST) {
            error = "cannot create session key " + path + ": " + std::strerror(errno);
            return false;
        }
        // The key is read back from the file even after creating it, so the collector that lost
        // the O_EXCL race ends up with the winner's key.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        error = "cannot open session key " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than a key, so that a file that is too long reads as 33 bytes and is refused
    // instead of being cut.
    char buffer[kKeyBytes + 1];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got != static_cast<ssize_t>(kKeyBytes)) {
        error = "session key " + path + " is not " + std::to_string(kKeyBytes) + " bytes";
        return false;
    }
    key.assign(buffer, kKeyBytes);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

// With now = 1000 the token starts with 29800, that is 1000 + 8 * 3600; the nonce makes tokens
// issued in the same second differ.
std::string makeSessionToken(const std::string& key, std::int64_t now) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string body =
        std::to_string(now + kSessionLifetime.count()) + "." + toHex(nonce, sizeof nonce);
    return body + "." + mac(key, body);
}

bool checkSessionToken(const std::string& key, std::string_view token, std::int64_t now) {
    const std::size_t last = token.rfind('.');
    if (last == std::string_view::npos || token.size() > 256) return false;
    const std::string_view body = token.substr(0, last);
    // The MAC is checked before the expiry is parsed, so a changed expiry fails here. It covers
    // everything before the last dot, matching what makeSessionToken signed.
    if (!sameBytes(mac(key, body), token.substr(last + 1))) return false;
    const std::size_t dot = body.find('.');
    std::int64_t expires = 0;
    // Up to 18 digits fit in a signed 64-bit integer, so the loop below cannot overflow.
    if (dot == 0 || dot == std::string_view::npos || dot > 18) return false;
    for (char c : body.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        expires = expires * 10 + (c - '0');
    }
    return now < expires;
}

// The fifth failure brings the count to kMaxFailures, so the sixth attempt is refused until 15
// minutes after the first failure. An expired entry is erased here, which gives the peer a fresh
// count.
bool loginAllowed(LoginLimiter& limiter, const std::string& peer,
                  std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(limiter.mutex);
    const auto found = limiter.peers.find(peer);
    if (found == limiter.peers.end()) return true;
    if (now - found->second.since >= LoginLimiter::kFailureWindow) {
        limiter.peers.erase(found);
        return true;
    }
    return found->second.failures < LoginLimiter::kMaxFailures;
}

void recordLogin(LoginLimiter& limiter, const std::string& peer, bool succeeded,
                 std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(limiter.mutex);
    if (succeeded) {
        limiter.peers.erase(peer);
        return;
    }
    // Old entries go once the map grows, so many peers cannot grow it without bound.
    if (limiter.peers.size() > 10000) {
        // Only entries past their window are dropped; erase returns the next iterator, so the loop
        // must not advance again after it.
        for (auto it = limiter.peers.begin(); it != limiter.peers.end();) {
            it = now - it->second.since >= LoginLimiter::kFailureWindow ? limiter.peers.erase(it)
                                                                        : std::next(it);
        }
    }
    LoginLimiter::Entry& entry = limiter.peers[peer];
    // The window starts at the first failure and later ones do not extend it. operator[] gives a
    // new peer a count of zero, which is what marks the entry as new.
    if (entry.failures == 0) entry.since = now;
    ++entry.failures;
}

}  // namespace collector
