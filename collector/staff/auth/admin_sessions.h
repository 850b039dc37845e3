// The staff sessions the server holds, and the password they were opened with. A session lives
// until its cookie expires, its logout, or a change of the password file, which ends every
// session opened with it: the cookie names a session that the server must still know, so a
// copied or logged-out cookie is worth nothing once that session has ended. A session of a
// named account (staff_accounts.h) names the account and its version, which each request
// compares with the account's row.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "admin_auth.h"
#include "secret_file.h"

namespace collector {

// Who a session is for: a named account at the version it had at login, or the password
// file's account (account "").
struct SignedIn {
    std::string account;
    long long version = 0;
};

struct SessionEntry {
    std::int64_t expires = 0;  // Unix seconds
    SignedIn who;
};

struct AdminSessions {
    static constexpr std::size_t kMaxSessions = 1000;
    std::mutex mutex;
    std::string passwordPath;
    FileStamp seen;                        // the password file as last read
    std::optional<PasswordHash> password;  // none while the file cannot be used: no login works
    std::string passwordTag;               // passwordTag(*password)
    std::uint64_t generation = 0;          // counts changes of the password
    std::unordered_map<std::string, SessionEntry> live;  // by session id
};

// Reads the password file (a secret file holding a hash as strong as --hash-password writes);
// false with error naming the file and the fault.
bool loadPasswordFile(AdminSessions& sessions, const std::string& path, std::string& error);

// Looks at the password file (one stat): when it is no longer the file last read, reads it
// again, and if the hash is another one (or unusable) ends every session. Called before each
// session check and each login, so a rewritten file takes effect at the next request. Returns
// the tag of the password whose sessions just ended, or "" (for sessions kept elsewhere, which
// the caller ends too).
std::string refreshPasswordFile(AdminSessions& sessions);

struct PasswordToCheck {
    PasswordHash hash;
    std::uint64_t generation = 0;
    std::string tag;  // passwordTag(hash): what sessions shared by collectors are opened under
};
// The password a login is checked against; none while the file cannot be used.
std::optional<PasswordToCheck> currentPassword(AdminSessions& sessions);
// Whether the password is still the one of generation (a login hashed against it may open a
// session).
bool passwordUnchanged(AdminSessions& sessions, std::uint64_t generation);

// Records a session for a login checked against generation; false (nothing recorded) when the
// password has changed since. A named account's session (who.account set) does not depend on
// the password file, and generation is not looked at.
bool openSession(AdminSessions& sessions, const std::string& id, std::int64_t expires,
                 std::uint64_t generation, std::int64_t now, const SignedIn& who = {});
std::optional<SignedIn> sessionLive(AdminSessions& sessions, const std::string& id,
                                    std::int64_t now);
// Who the session was for, when it was live.
std::optional<SignedIn> endSession(AdminSessions& sessions, const std::string& id);

}  // namespace collector
