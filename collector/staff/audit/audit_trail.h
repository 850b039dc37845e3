// The thread that writes the audit log (and the other small writes of the staff's: a password
// rehashed at login), with its own read-write connection to the store, off the I/O threads.
// Its queue is bounded: past it an entry is counted as lost, and the count is written as an
// entry of its own once there is room again. Failed logins are folded into one row per client
// and hour, and at most kMaxFailureClients clients a collector each hour have rows of their
// own (the rest share one), so a flood from any number of addresses adds a bounded number of
// rows. Rows older than the retention are deleted once an hour.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "audit_log.h"
#include "job_queue.h"
#include "sql_connection.h"

namespace collector {

using StaffWrite = std::function<bool(SqlConnection& db)>;

struct AuditTrail {
    static constexpr std::size_t kMaxFailureClients = 200;
    static constexpr std::int64_t kFailureWindowSeconds = 3600;
    std::string source;  // empty: not started, nothing is written
    int retentionDays = 365;
    JobQueue<StaffWrite> queue{1024};
    std::vector<std::thread> threads;
    std::atomic<long long> lost{0};
    // The clock of the failure windows, in Unix seconds (a test holds it still).
    std::int64_t (*now)() = nullptr;
    std::mutex mutex;  // the failure window
    std::int64_t window = -1;
    std::unordered_set<std::string> failureClients;

    AuditTrail() = default;
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;
    ~AuditTrail();
};

void startAuditTrail(AuditTrail& trail, const std::string& source, int retentionDays);

// Queues an entry (at: now when empty); never waits.
void audit(AuditTrail& trail, AuditEntry entry);
// An entry counted into the row of bucket (made by the first), for an action repeated many
// times whose bucket names what is the same about them and the hour.
void auditFolded(AuditTrail& trail, AuditEntry entry, const std::string& bucket);
// A failed login of client (its limit key), aggregated as above.
void auditFailedLogin(AuditTrail& trail, const std::string& account, const std::string& client);
// Another small write on the trail's connection; false when it found no room.
bool queueStaffWrite(AuditTrail& trail, StaffWrite write);

// Writes what is queued, then ends the thread.
void stopAuditTrail(AuditTrail& trail);

std::int64_t auditNow();

}  // namespace collector
