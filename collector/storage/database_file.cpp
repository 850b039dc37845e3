/*
 * Compares the file now at the database's path with the one recorded at opening, by device and
 * inode, and measures the write-ahead log beside it.
 */
#include "database_file.h"

#include <sys/stat.h>

namespace collector {

bool fileIdentity(const std::string& path, FileIdentity& out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return true;
}

bool databaseMoved(sqlite3* db, const std::string& path, const FileIdentity& opened,
                   std::string& why) {
    FileIdentity now;
    if (!fileIdentity(path, now)) {
        why = "it was deleted or renamed";
        return true;
    }
    int moved = 0;
    // Where SQLite's file layer does not support this query, its answer is dropped and the
    // comparison of device and inode decides alone.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) moved = 0;
    if (moved != 0 || now.device != opened.device || now.inode != opened.inode) {
        why = "another file took its place";
        return true;
    }
    return false;
}

long long walFileBytes(const std::string& path) {
    struct stat st {};
    if (stat((path + "-wal").c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

}  // namespace collector
