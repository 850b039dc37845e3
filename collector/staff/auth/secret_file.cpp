/*
 * Reads a secret through one descriptor: the file is opened, its type, owner and mode are checked
 * with fstat, and its bytes are then read from that same descriptor. The stamp handed back comes
 * from that fstat too, and sameStamp compares it with another to tell whether the file was changed
 * or replaced.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace collector {

namespace {

std::string octalMode(mode_t mode) {
    // The mask leaves four octal digits at most, so they and the NUL fit: a regular file's 0100644
    // prints as 0644.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Closes the descriptor on every path.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
}

// Device and inode catch another file renamed into place, even one of equal size; the change time
// catches an edit whose modification time was set back afterwards.
bool sameStamp(const FileStamp& a, const FileStamp& b) {
    const auto same = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
}

// Modes 0600 and 0640 pass; 0644 fails for its read by others and 0660 for its write by group.
// Execute bits are not looked at.
std::string secretFileProblem(const struct stat& st, std::string_view what,
                              const std::string& path) {
    const std::string name = std::string(what) + " " + path;
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    const uid_t self = geteuid();
    if (st.st_uid != self && st.st_uid != 0)
        return name + " is owned by uid " + std::to_string(st.st_uid) +
               ", not by this account (uid " + std::to_string(self) + ") or root";
    // Group read stays allowed: a service account may get the file through its group.
    if ((st.st_mode & (S_IWGRP | S_IWOTH | S_IROTH)) != 0)
        return name + " has mode " + octalMode(st.st_mode) +
               ": it must not be readable by others nor writable by group or others (chmod 600 " +
               path + ")";
    return "";
}

bool readSecretFile(const std::string& path, std::string_view what, std::size_t maxBytes,
                    bool followLinks, std::string& text, FileStamp& stamp, std::string& error) {
    const std::string name = std::string(what) + " " + path;
    Descriptor file;
    // O_NOFOLLOW refuses a link in the last part of the path, not in the directories before it.
    // O_CLOEXEC keeps the descriptor from programs this process starts.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (file.fd < 0) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    error = secretFileProblem(st, what, path);
    if (!error.empty()) return false;
    // Room for the limit is made first and cut to what was read at the end. A longer file is no
    // error: with maxBytes 100, one of 300 bytes gives its first 100 and true. After a failed read
    // text still has its full length, so it means something only on true.
    text.assign(maxBytes, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it goes on until the limit or the end of
    // the file.
    while (got < maxBytes) {
        const ssize_t n = read(file.fd, text.data() + got, maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // Taken before the first byte was read: a write during the reading leaves the file with newer
    // times than this stamp, so a later comparison notices it.
    stamp = stampOf(st);
    return true;
}

}  // namespace collector
