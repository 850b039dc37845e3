// Files that hold secrets (the staff password's hash, the session key): read only when no one
// but their owner can read or change them, as ssh treats private keys.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// What tells a file's content apart from an earlier one without reading it again.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

FileStamp stampOf(const struct stat& st);
bool sameStamp(const FileStamp& a, const FileStamp& b);

// Why st, the file at path, is no safe place for a secret, or "" when it is: it must be a
// regular file owned by this process's account (or by root), writable by no one else and
// readable by no one outside its group. what names the file in the message, e.g. "session key".
std::string secretFileProblem(const struct stat& st, std::string_view what,
                              const std::string& path);

// Reads at most maxBytes of path into text, after checking it as above on the descriptor read
// (so a file swapped in between cannot slip past). stamp: the file as read. False with error
// naming the file (and its mode or owner) otherwise.
bool readSecretFile(const std::string& path, std::string_view what, std::size_t maxBytes,
                    bool followLinks, std::string& text, FileStamp& stamp, std::string& error);

}  // namespace collector
