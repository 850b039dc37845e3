// The database file on disk: whether the file the writer has open is still the one at its path
// (an operator may delete or replace it while the collector runs, and SQLite would go on
// writing into a file no one can find), and the size of its write-ahead log.
#pragma once

#include <sys/types.h>

#include <string>

#include "sqlite_handles.h"

namespace collector {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the file at path; false when there is none.
bool fileIdentity(const std::string& path, FileIdentity& out);

// Whether db's main file is no longer the file at path (deleted, renamed away or replaced),
// judged by SQLite's own check of its open file and by comparing the path's device and inode
// with those it had when opened. why says what happened.
bool databaseMoved(sqlite3* db, const std::string& path, const FileIdentity& opened,
                   std::string& why);

// The size of path's write-ahead log ("PATH-wal"), 0 when there is none.
long long walFileBytes(const std::string& path);

}  // namespace collector
