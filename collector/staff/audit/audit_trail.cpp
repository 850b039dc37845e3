/*
 * Hands audit entries from the calling threads to a worker as closures on a bounded queue; the
 * worker runs them on a connection that it alone uses. An entry is stamped and cleaned before it
 * is queued, so its time is that of the event and not of the write. Entries that find no room add
 * to an atomic counter, which the worker takes over and writes out after a successful job.
 * startAuditTrail has to come first, since the queueing calls do nothing while source is empty.
 */
#include "audit_trail.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "report_writer.h"
#include "text.h"
#include "thread_name.h"

namespace collector {

namespace {

constexpr std::int64_t kSweepSeconds = 3600;

// What the client sent (a typed name, an address cut at some length) need not be UTF-8, and
// PostgreSQL refuses the whole row for one such byte: those bytes become U+FFFD.
AuditEntry storable(AuditEntry entry) {
    entry.account = netcheck::toValidUTF8(entry.account);
    entry.detail = netcheck::toValidUTF8(entry.detail);
    return entry;
}

// The connection, opened (again) when there is none or it broke; null while it cannot be.
SqlConnection* usable(SqlConnectionPtr& db, const std::string& source) {
    if (db != nullptr && db->alive()) return db.get();
    bool up = false;
    if (db != nullptr) {
        up = db->reopen();
    } else {
        std::string error;
        db = openSqlConnection(source, SqlAccess::ReadWrite, error);
        up = db != nullptr;
    }
    if (up && !limitStaffSession(*db)) up = false;
    return up ? db.get() : nullptr;
}

void work(AuditTrail& trail) {
    netcheck::nameThisThread("audit");
    SqlConnectionPtr db;
    std::int64_t lastSweep = 0;
    bool complained = false;
    // Clearing write after each round frees what the closure captured before the next job is
    // taken.
    for (StaffWrite write; takeJob(trail.queue, write); write = nullptr) {
        SqlConnection* c = usable(db, trail.source);
        // The count is read and zeroed in one step, so losses added meanwhile are left for a later
        // round. If the job's own write fails, the count is added back.
        const long long lost = trail.lost.exchange(0);
        bool ok = c != nullptr && write(*c);
        if (ok && lost > 0)
            ok = recordAudit(*c, {utcTimestamp(), "", "", "audit-lost",
                                  "entries lost while the audit queue was full", lost});
        else if (lost > 0)
            trail.lost += lost;
        const std::int64_t now = auditNow();
        // lastSweep starts at 0, so the first successful write also sweeps. A failed sweep does
        // not move it, so the next successful write tries again.
        if (ok && now - lastSweep >= kSweepSeconds) {
            ok = sweepAudit(*c, trail.retentionDays, now);
            if (ok) lastSweep = now;
        }
        // One message covers a run of failures: complained stays set until a round succeeds.
        if (!ok && !complained)
            std::fprintf(stderr, "netcheck-collector: cannot write the audit log: %s\n",
                         c != nullptr ? c->error.c_str() : "the database cannot be opened");
        complained = !ok;
    }
}

}  // namespace

std::int64_t auditNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

AuditTrail::~AuditTrail() {
    stopAuditTrail(*this);
}

void startAuditTrail(AuditTrail& trail, const std::string& source, int retentionDays) {
    trail.source = source;
    trail.retentionDays = retentionDays;
    // The worker reads source and retentionDays without a lock, so both are set before it starts.
    // It holds a reference to trail, which must stay in place until the thread has ended.
    trail.threads.emplace_back(work, std::ref(trail));
}

bool queueStaffWrite(AuditTrail& trail, StaffWrite write) {
    if (trail.source.empty()) return false;
    return pushJob(trail.queue, std::move(write));
}

void audit(AuditTrail& trail, AuditEntry entry) {
    if (trail.source.empty()) return;
    if (entry.at.empty()) entry.at = utcTimestamp();
    if (!queueStaffWrite(trail, [entry = storable(std::move(entry))](SqlConnection& db) {
            return recordAudit(db, entry);
        }))
        ++trail.lost;
}

void auditFolded(AuditTrail& trail, AuditEntry entry, const std::string& bucket) {
    if (trail.source.empty()) return;
    if (entry.at.empty()) entry.at = utcTimestamp();
    if (!queueStaffWrite(trail, [entry = storable(std::move(entry)),
                                 bucket = netcheck::toValidUTF8(bucket)](SqlConnection& db) {
            return recordAudit(db, entry, bucket);
        }))
        ++trail.lost;
}

void auditFailedLogin(AuditTrail& trail, const std::string& account, const std::string& client) {
    if (trail.source.empty()) return;
    // Integer division numbers the hours: seconds 7200 to 10799 all give window 2.
    const std::int64_t window =
        (trail.now != nullptr ? trail.now() : auditNow()) / AuditTrail::kFailureWindowSeconds;
    std::string who = client;
    {
        std::lock_guard<std::mutex> lock(trail.mutex);
        if (window != trail.window) {
            trail.window = window;
            trail.failureClients.clear();
        }
        // A client already in the set keeps its own row once the set is full; with 200 in it, the
        // next new client is booked as "*".
        if (!trail.failureClients.contains(client)) {
            if (trail.failureClients.size() < AuditTrail::kMaxFailureClients)
                trail.failureClients.insert(client);
            else
                who = "*";  // every other client of this hour shares one row
        }
    }
    const AuditEntry entry = storable({utcTimestamp(), account, who, "login-failed", "", 1, 0});
    // The window number makes the next hour start a new row: "login-failed * 2" is followed by
    // "login-failed * 3".
    const std::string bucket = "login-failed " + who + " " + std::to_string(window);
    if (!queueStaffWrite(trail, [entry, bucket](SqlConnection& db) {
            return recordAudit(db, entry, bucket);
        }))
        ++trail.lost;
}

void stopAuditTrail(AuditTrail& trail) {
    stopJobs(trail.queue, trail.threads);
}

}  // namespace collector
