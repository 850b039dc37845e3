// Staff login: the password file (a salted PBKDF2-SHA256 hash), signed session cookies and
// the failed-login limit per peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace collector {

inline constexpr int kPasswordIterations = 600000;

// "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX" for password, with a fresh random salt.
std::string hashPassword(std::string_view password);

struct PasswordHash {
    int iterations = 0;
    std::string salt;
    std::string hash;
};

// Parses the first line of a password file's text; false when it is not of the form above.
bool parsePasswordHash(std::string_view text, PasswordHash& out);

// Whether password matches; the comparison takes the same time wherever they differ.
bool checkPassword(const PasswordHash& stored, std::string_view password);

// The key that signs session cookies: 32 random bytes in path, made (mode 0600) when missing.
bool loadSessionKey(const std::string& path, std::string& key, std::string& error);

inline constexpr std::chrono::seconds kSessionLifetime{8 * 3600};

// "EXPIRES.NONCE.MAC": EXPIRES in Unix seconds, MAC = HMAC-SHA256(key, "EXPIRES.NONCE").
std::string makeSessionToken(const std::string& key, std::int64_t now);
bool checkSessionToken(const std::string& key, std::string_view token, std::int64_t now);

// Failed logins per peer: after kMaxFailures within kFailureWindow, that peer is refused until
// the window has passed.
struct LoginLimiter {
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::minutes kFailureWindow{15};
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> peers;
};

bool loginAllowed(LoginLimiter& limiter, const std::string& peer,
                  std::chrono::steady_clock::time_point now);
void recordLogin(LoginLimiter& limiter, const std::string& peer, bool succeeded,
                 std::chrono::steady_clock::time_point now);

}  // namespace collector
