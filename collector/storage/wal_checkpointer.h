// The thread that copies the write-ahead log back into the database. The writer's own
// connection never checkpoints (its commits are one log append and one sync each); this
// thread, on a connection of its own, runs a passive checkpoint on a short timer or when the
// writer finds the log large, and truncates the log to nothing whenever no reader still
// needs it, so the log stays small while readers come and go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sqlite_handles.h"

namespace collector {

// The log is cut back to this size whenever SQLite starts it over.
inline constexpr long long kJournalSizeLimit = 64LL << 20;
// The writer asks for a checkpoint once the log has grown past this.
inline constexpr long long kCheckpointWalBytes = 16LL << 20;

struct WalCheckpointer {
    std::string path;
    std::chrono::milliseconds interval{1000};
    Database db;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;            // under mutex
    bool requested = false;           // under mutex
    std::atomic<bool> paused{false};  // the database file is no longer the one at its path
    std::atomic<std::uint64_t> truncations{0};
    std::thread thread;

    WalCheckpointer() = default;
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;
    ~WalCheckpointer();
};

// Opens its connection to the (already created, WAL-mode) database at path and starts the
// thread. On failure returns false with the reason in error.
bool startCheckpointer(WalCheckpointer& checkpointer, const std::string& path, std::string& error);

// Asks for a checkpoint now rather than at the next tick.
void requestCheckpoint(WalCheckpointer& checkpointer);

// Ends the thread and closes its connection; safe to call twice.
void stopCheckpointer(WalCheckpointer& checkpointer);

// Sets the connection's journal_size_limit and turns its automatic checkpoints off.
bool disableAutoCheckpoint(sqlite3* db);

}  // namespace collector
