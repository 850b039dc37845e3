#include "wal_checkpointer.h"

#include "thread_name.h"

namespace collector {

namespace {

bool limitJournal(sqlite3* db) {
    const std::string sql = "PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit);
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A passive checkpoint copies what no reader still needs and never waits. When it got through
// the whole log, a truncating one resets the log to zero bytes; it gives up at once (no busy
// handler on this connection) if the writer is in a transaction or a reader still uses the
// log, so it never holds up a commit for longer than the truncation itself.
void checkpoint(sqlite3* db, WalCheckpointer& c) {
    int logFrames = -1;
    int copied = -1;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied) !=
        SQLITE_OK)
        return;
    if (logFrames > 0 && copied == logFrames &&
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
            SQLITE_OK)
        ++c.truncations;
}

void run(WalCheckpointer& c) {
    netcheck::nameThisThread("checkpointer");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(c.mutex);
            c.wake.wait_for(lock, c.interval, [&] { return c.stopping || c.requested; });
            if (c.stopping) return;
            c.requested = false;
        }
        if (!c.paused) checkpoint(c.db.get(), c);
    }
}

}  // namespace

WalCheckpointer::~WalCheckpointer() {
    stopCheckpointer(*this);
}

bool disableAutoCheckpoint(sqlite3* db) {
    return limitJournal(db) && sqlite3_wal_autocheckpoint(db, 0) == SQLITE_OK;
}

bool startCheckpointer(WalCheckpointer& c, const std::string& path, std::string& error) {
    c.path = path;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Database db(raw);
    // synchronous = FULL: the database file is synced before the log is started over.
    if (rc != SQLITE_OK || !disableAutoCheckpoint(db.get()) ||
        sqlite3_exec(db.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        error = std::string("no connection for checkpoints: ") +
                (db != nullptr ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
        return false;
    }
    c.db = std::move(db);
    c.stopping = false;
    c.thread = std::thread(run, std::ref(c));
    return true;
}

void requestCheckpoint(WalCheckpointer& c) {
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.requested = true;
    }
    c.wake.notify_one();
}

void stopCheckpointer(WalCheckpointer& c) {
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stopping = true;
    }
    c.wake.notify_one();
    if (c.thread.joinable()) c.thread.join();
    c.db.reset();
}

}  // namespace collector
