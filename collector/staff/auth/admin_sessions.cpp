/*
 * Keeps the staff password and the live sessions in one AdminSessions, whose mutex each function
 * below takes on entry. A login copies the hash and its generation with currentPassword, is
 * checked with the mutex free, and hands the generation back to openSession, which refuses it if
 * refreshPasswordFile has moved on meanwhile. Requests then look their session up by id, so ending
 * a session is just erasing its entry.
 */
#include "admin_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace collector {

namespace {

constexpr std::size_t kMaxPasswordFileBytes = 4096;

// The salt counts too: the same password hashed again under a new salt is another password here,
// and ends the sessions opened with the old one.
bool samePassword(const PasswordHash& a, const PasswordHash& b) {
    return a.iterations == b.iterations && a.salt == b.salt && a.hash == b.hash;
}

// Under sessions.mutex.
bool readPasswordFile(AdminSessions& sessions, PasswordHash& hash, std::string& error) {
    const std::string& path = sessions.passwordPath;
    std::string text;
    // Also gets sessions.seen, the stamp that refreshPasswordFile later compares with a fresh
    // stat.
    if (!readSecretFile(path, "admin password file", kMaxPasswordFileBytes, true, text,
                        sessions.seen, error))
        return false;
    if (!parsePasswordHash(text, hash)) {
        error = "admin password file " + path + " does not hold a hash from --hash-password";
        return false;
    }
    const std::string weak = weakHashProblem(hash);
    if (!weak.empty()) {
        error = "admin password file " + path + " is refused: " + weak +
                " (make it again with --hash-password)";
        return false;
    }
    return true;
}

}  // namespace

bool loadPasswordFile(AdminSessions& sessions, const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    // Stored before the read, because readPasswordFile takes the path from sessions. If that read
    // fails, the password and tag already held are left as they were.
    sessions.passwordPath = path;
    PasswordHash hash;
    if (!readPasswordFile(sessions, hash, error)) return false;
    sessions.passwordTag = passwordTag(hash);
    sessions.password = std::move(hash);
    return true;
}

std::string refreshPasswordFile(AdminSessions& sessions) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    struct stat st {};
    const bool present = stat(sessions.passwordPath.c_str(), &st) == 0;
    const FileStamp stamp = present ? stampOf(st) : FileStamp{};
    if (sameStamp(stamp, sessions.seen)) return "";
    // Stored before any read: a missing file leaves an empty stamp here, so the next call finds no
    // difference and returns early instead of handling the loss again.
    sessions.seen = stamp;
    PasswordHash hash;
    // This text survives when stat failed, since readPasswordFile is then not called; otherwise
    // that call supplies the reason.
    std::string error = "admin password file " + sessions.passwordPath + " is gone";
    const bool usable = present && readPasswordFile(sessions, hash, error);
    // A file that was touched or rewritten with an identical hash ends nobody's session.
    if (usable && sessions.password && samePassword(hash, *sessions.password)) return "";
    // It was unusable before and still is: the sessions ended and the message went out when it
    // first failed.
    if (!usable && !sessions.password) return "";
    // Another password, or none that can be used: whoever signed in with the old one is out.
    std::string ended = sessions.password ? sessions.passwordTag : "";
    // An empty account marks a session opened with the file's password; sessions of named accounts
    // stay.
    std::erase_if(sessions.live, [](const auto& entry) { return entry.second.who.account.empty(); });
    // Raised even when no usable password follows. A login that took generation 4 and is still
    // hashing finds 5 in openSession and gets no session.
    ++sessions.generation;
    if (usable) {
        sessions.passwordTag = passwordTag(hash);
        sessions.password = std::move(hash);
        std::fprintf(stderr,
                     "netcheck-collector: admin password file %s changed; every staff session "
                     "ended\n",
                     sessions.passwordPath.c_str());
    } else {
        sessions.password.reset();
        sessions.passwordTag.clear();
        std::fprintf(stderr,
                     "netcheck-collector: %s; staff logins refused until it is fixed, every "
                     "staff session ended\n",
                     error.c_str());
    }
    return ended;
}

std::optional<PasswordToCheck> currentPassword(AdminSessions& sessions) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    if (!sessions.password) return std::nullopt;
    return PasswordToCheck{*sessions.password, sessions.generation, sessions.passwordTag};
}

bool passwordUnchanged(AdminSessions& sessions, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    return generation == sessions.generation && sessions.password.has_value();
}

bool openSession(AdminSessions& sessions, const std::string& id, std::int64_t expires,
                 std::uint64_t generation, std::int64_t now, const SignedIn& who) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    if (who.account.empty() && (generation != sessions.generation || !sessions.password))
        return false;
    if (sessions.live.size() >= AdminSessions::kMaxSessions) {
        // Expired entries are otherwise dropped one at a time, when sessionLive meets them, so a
        // full table is swept before a valid session has to give way.
        std::erase_if(sessions.live,
                      [now](const auto& entry) { return entry.second.expires <= now; });
    }
    if (sessions.live.size() >= AdminSessions::kMaxSessions) {
        // All still valid: the one that would end first makes room.
        sessions.live.erase(std::min_element(
            sessions.live.begin(), sessions.live.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    sessions.live[id] = SessionEntry{expires, who};
    return true;
}

std::optional<SignedIn> sessionLive(AdminSessions& sessions, const std::string& id,
                                    std::int64_t now) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    const auto found = sessions.live.find(id);
    if (found == sessions.live.end()) return std::nullopt;
    // A session with expires 1000 is still live at 999 and gone at 1000, the same bound as the
    // sweep in openSession.
    if (found->second.expires <= now) {
        sessions.live.erase(found);
        return std::nullopt;
    }
    return found->second.who;
}

std::optional<SignedIn> endSession(AdminSessions& sessions, const std::string& id) {
    std::lock_guard<std::mutex> lock(sessions.mutex);
    const auto found = sessions.live.find(id);
    if (found == sessions.live.end()) return std::nullopt;
    // Moved out first, as erase destroys the entry.
    SignedIn who = std::move(found->second.who);
    sessions.live.erase(found);
    return who;
}

}  // namespace collector
