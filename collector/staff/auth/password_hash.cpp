/*
 * Makes and checks stored password lines in two formats. A line is first parsed here for its
 * Argon2 cost: one that passes goes to libargon2, anything else is tried as PBKDF2, and what fits
 * neither matches nothing. storedHashKind and verifyStoredPassword take these steps in the same
 * order, so they agree on what a line is. A match also says whether the line is due to be written
 * again at the wanted cost.
 */
#include "password_hash.h"

#include <argon2.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <vector>

#include "admin_auth.h"

namespace collector {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::uint32_t kMaxPasses = 64;
constexpr std::uint32_t kMaxLanes = 16;
constexpr std::string_view kArgon2Prefix = "$argon2id$v=19$";

// The m, t and p of a PHC string, read before libargon2 is given it: a line whose cost is out
// of bounds is refused, never run.
std::optional<Argon2Cost> costOf(std::string_view stored) {
    if (!stored.starts_with(kArgon2Prefix)) return std::nullopt;
    stored.remove_prefix(kArgon2Prefix.size());
    Argon2Cost cost;
    const std::pair<std::string_view, std::uint32_t*> fields[] = {
        {"m=", &cost.memoryKiB}, {"t=", &cost.passes}, {"p=", &cost.lanes}};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!stored.starts_with(fields[i].first)) return std::nullopt;
        stored.remove_prefix(2);
        // from_chars takes no sign or leading space and reports a number too large for 32 bits as
        // an error, so such a cost is refused rather than wrapped to a small one.
        const auto [end, ec] =
            std::from_chars(stored.data(), stored.data() + stored.size(), *fields[i].second);
        if (ec != std::errc{}) return std::nullopt;
        stored.remove_prefix(static_cast<std::size_t>(end - stored.data()));
        // The memory and pass counts end in a comma, the lanes in the dollar sign before the salt:
        // of "m=19456,t=2,p=1$" the three turns take "m=19456,", "t=2," and "p=1$".
        const char want = i < 2 ? ',' : '$';
        if (stored.empty() || stored.front() != want) return std::nullopt;
        stored.remove_prefix(1);
    }
    if (cost.memoryKiB < 8 || cost.memoryKiB > kMaxArgon2MemoryKiB || cost.passes < 1 ||
        cost.passes > kMaxPasses || cost.lanes < 1 || cost.lanes > kMaxLanes)
        return std::nullopt;
    return cost;
}

// Falling short in either is enough: with 19456 KiB and 2 passes wanted, 65536 KiB and 1 pass is
// weaker. Lanes are not compared, so a change of lanes alone rewrites nothing.
bool weakerThan(const Argon2Cost& have, const Argon2Cost& want) {
    return have.memoryKiB < want.memoryKiB || have.passes < want.passes;
}

}  // namespace

std::string hashArgon2(std::string_view password, const Argon2Cost& cost) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    // The length libargon2 gives counts the closing NUL, which the return below relies on to find
    // the end of the string.
    std::vector<char> encoded(argon2_encodedlen(cost.passes, cost.memoryKiB, cost.lanes,
                                                kSaltBytes, kHashBytes, Argon2_id));
    if (argon2id_hash_encoded(cost.passes, cost.memoryKiB, cost.lanes, password.data(),
                              password.size(), salt, sizeof salt, kHashBytes, encoded.data(),
                              encoded.size()) != ARGON2_OK)
        return "";
    return encoded.data();
}

StoredHashKind storedHashKind(std::string_view stored) {
    if (costOf(stored)) return StoredHashKind::Argon2id;
    PasswordHash pbkdf2;
    if (stored.find('\n') == std::string_view::npos && parsePasswordHash(stored, pbkdf2))
        return StoredHashKind::Pbkdf2;
    return StoredHashKind::Unusable;
}

PasswordVerdict verifyStoredPassword(std::string_view stored, std::string_view password,
                                     const Argon2Cost& cost) {
    PasswordVerdict verdict;
    if (const std::optional<Argon2Cost> have = costOf(stored)) {
        const std::string line(stored);  // libargon2 wants it NUL-terminated
        verdict.matches =
            argon2id_verify(line.c_str(), password.data(), password.size()) == ARGON2_OK;
        // A rewrite needs the plain password, and a match is what proves this one is right.
        verdict.rehash = verdict.matches && weakerThan(*have, cost);
        return verdict;
    }
    PasswordHash pbkdf2;
    if (stored.find('\n') == std::string_view::npos && parsePasswordHash(stored, pbkdf2)) {
        verdict.matches = checkPassword(pbkdf2, password);
        verdict.rehash = verdict.matches;
    }
    return verdict;
}

void verifyNothing(std::string_view password, const Argon2Cost& cost) {
    static const std::string decoy = hashArgon2("not a password of anyone's", cost);
    (void)argon2id_verify(decoy.c_str(), password.data(), password.size());
}

}  // namespace collector
