// The passwords of named staff accounts: Argon2id (libargon2) in its PHC string,
// "$argon2id$v=19$m=KIB,t=PASSES,p=LANES$SALT$HASH", at OWASP's parameters unless a test asks
// for less. Lines from hash-password (PBKDF2-SHA256) still verify, and are told apart so that
// a login with one rewrites it as Argon2id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

struct Argon2Cost {
    std::uint32_t memoryKiB = 19456;  // OWASP: 19 MiB, two passes, one lane
    std::uint32_t passes = 2;
    std::uint32_t lanes = 1;
};

// The smallest and largest memory a hash may be written with (password-hash-memory) or
// checked at: a stored line that asks for more is refused unchecked, so that no row can make a
// login take unbounded memory.
inline constexpr std::uint32_t kMinArgon2MemoryKiB = 1024;
inline constexpr std::uint32_t kMaxArgon2MemoryKiB = 1u << 20;  // 1 GiB

// The PHC string of password under cost with a fresh random salt; "" when it cannot be made.
std::string hashArgon2(std::string_view password, const Argon2Cost& cost);

enum class StoredHashKind { Argon2id, Pbkdf2, Unusable };
StoredHashKind storedHashKind(std::string_view stored);

struct PasswordVerdict {
    bool matches = false;
    bool rehash = false;  // matched a line weaker than cost (PBKDF2, or less memory or passes)
};

// Checks password against a stored line of either kind; a line that cannot be used matches
// nothing.
PasswordVerdict verifyStoredPassword(std::string_view stored, std::string_view password,
                                     const Argon2Cost& cost);

// The same work as a check at cost against nothing: a login for a name that does not exist
// takes as long as one for a name that does.
void verifyNothing(std::string_view password, const Argon2Cost& cost);

}  // namespace collector
