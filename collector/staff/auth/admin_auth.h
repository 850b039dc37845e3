// Staff login: the password file (a salted PBKDF2-SHA256 hash), signed session cookies and
// the failed-login limit per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "peer_limits.h"

namespace collector {

inline constexpr int kPasswordIterations = 600000;

// The iterations --hash-password writes and the fewest a password file may have:
// kPasswordIterations, except in a build with NETCHECK_TEST_HOOKS whose environment sets
// NETCHECK_TEST_PASSWORD_ITERATIONS (1000 to kPasswordIterations), which the tests use.
int passwordIterations();
inline constexpr std::size_t kMinPasswordCharacters = 12;

// Why --hash-password refuses password, or "" when it takes it: fewer than
// kMinPasswordCharacters characters (code points), or nothing but white space.
std::string passwordProblem(std::string_view password);

// "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX" for password, with a fresh random salt.
std::string hashPassword(std::string_view password);

struct PasswordHash {
    int iterations = 0;
    std::string salt;
    std::string hash;
};

// Parses the first line of a password file's text; false when it is not of the form above.
bool parsePasswordHash(std::string_view text, PasswordHash& out);

// Why a parsed hash is weaker than what hashPassword writes (fewer than passwordIterations(), a
// shorter salt),
// or "" when it is not.
std::string weakHashProblem(const PasswordHash& hash);

// Whether password matches; the comparison takes the same time wherever they differ.
bool checkPassword(const PasswordHash& stored, std::string_view password);

// A short name for a password hash (the SHA-256 of its text, in hex): the same at every
// collector that reads the same password file, and nothing to sign in with.
std::string passwordTag(const PasswordHash& hash);

// The SHA-256 of a session id, in hex: what a table of sessions that collectors share holds in
// place of the id, so that whoever may read the table cannot sign in with its rows.
std::string sessionDigest(std::string_view id);

// The key that signs session cookies: 32 random bytes in path, made (mode 0600) when missing,
// and refused when anyone but its owner may read or change it (readSecretFile).
bool loadSessionKey(const std::string& path, std::string& key, std::string& error);

inline constexpr std::chrono::seconds kSessionLifetime{8 * 3600};

// "EXPIRES.ID.MAC": EXPIRES in Unix seconds, ID 32 random hex digits naming the session on the
// server, MAC = HMAC-SHA256(key, "EXPIRES.ID"). id receives ID.
std::string makeSessionToken(const std::string& key, std::int64_t now, std::string& id);
// The ID of a token signed with key that has not expired at now; "" for any other text.
std::string checkSessionToken(const std::string& key, std::string_view token, std::int64_t now);

// The token a form of the session's pages carries (HMAC-SHA256(key, "form." ID) in hex), which
// a state-changing POST must send back beside its same-origin headers: a page of another site
// can neither read it nor make it.
std::string formToken(const std::string& key, std::string_view sessionId);
bool formTokenMatches(const std::string& key, std::string_view sessionId, std::string_view token);

// Login attempts per client (limitKey): at most kMaxFailures within kFailureWindow, then that
// client is refused until the window has passed. An attempt is counted before its password is
// hashed, so however many arrive at once, no more than kMaxFailures are ever checked.
struct LoginLimiter {
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::minutes kFailureWindow{15};
    struct Entry {
        int attempts = 0;  // failed or still being checked
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> peers;  // by the peer's limit key
};

// Takes an attempt for peer (an address text) and returns true, or returns false (taking
// nothing) when its attempts are used up.
bool reserveLogin(LoginLimiter& limiter, const Peer& peer,
                  std::chrono::steady_clock::time_point now);

// Whether peer's attempts are used up for now, taking nothing: for a credential checked at once
// (an API token), which then counts only when it is wrong, so that valid ones sent in parallel
// never hold each other back.
bool loginsUsedUp(LoginLimiter& limiter, const Peer& peer,
                  std::chrono::steady_clock::time_point now);

enum class LoginOutcome {
    Failed,     // the attempt stays counted
    Succeeded,  // the client's count is cleared
    Unchecked,  // the password was never looked at (no room to hash it): the attempt is returned
};
void finishLogin(LoginLimiter& limiter, const Peer& peer, LoginOutcome outcome);

}  // namespace collector
