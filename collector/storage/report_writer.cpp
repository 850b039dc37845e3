#include "report_writer.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "diagnosis_store.h"
#include "schema.h"
#include "verdict.h"

namespace collector {

namespace {

const char* const kInsert =
    "INSERT INTO reports (received_at, peer, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, raw_body)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

int bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    // SQLITE_STATIC: the text outlives the step; reset unbinds it before the batch is freed.
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
}

bool insertOne(sqlite3_stmt* s, const PendingReport& r) {
    int rc = bindText(s, 1, r.receivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 2, r.peer);
    for (std::size_t i = 0; rc == SQLITE_OK && i < r.report.fields.size(); ++i) {
        rc = bindText(s, static_cast<int>(i) + 3, r.report.fields[i]);
    }
    if (rc == SQLITE_OK) rc = bindText(s, 11, r.rawBody);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
}

void logLine(const std::string& text) {
    std::fprintf(stderr, "netcheck-collector: %s\n", text.c_str());
    std::fflush(stderr);
}

void recordCommitTime(WriterStats& stats, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    for (std::size_t i = 0; i < kCommitBuckets.size(); ++i) {
        if (seconds <= kCommitBuckets[i]) ++stats.commitBuckets[i];
    }
    ++stats.commits;
    stats.commitMicros += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

// The cap counts the log with the file: a reader that holds the log back (a backup, a staff
// script) makes it grow however small the database is.
void updateSize(ReportWriter& w) {
    const long long file = databaseBytes(w.db.get());
    const long long wal = walFileBytes(w.settings.path);
    const long long bytes = file >= 0 ? file + wal : -1;
    if (bytes >= 0) w.stats.databaseBytes = bytes;
    w.stats.walBytes = wal;
    if (wal > kCheckpointWalBytes) requestCheckpoint(w.checkpointer);
    const bool nowFull = w.settings.maxDatabaseBytes > 0 && bytes >= w.settings.maxDatabaseBytes;
    if (nowFull != w.full) {
        logLine(nowFull ? "database " + w.settings.path + " reached its size cap of " +
                              std::to_string(w.settings.maxDatabaseBytes) +
                              " bytes (file and write-ahead log); refusing reports"
                        : "database " + w.settings.path + " is below its size cap again");
    }
    w.full = nowFull;
}

// Once the file at the path is not the one open, every commit would go into a file that no one
// finds again (and that vanishes when the collector stops), so ingest stops for good: only a
// restart, which opens whatever is at the path then, resumes it.
bool checkGone(ReportWriter& w) {
    if (w.gone) return true;
    std::string why;
    if (!databaseMoved(w.db.get(), w.settings.path, w.opened, why)) return false;
    w.goneReason =
        "database " + w.settings.path + " is no longer the file the collector opened (" + why + ")";
    w.gone = true;
    w.checkpointer.paused = true;
    logLine(w.goneReason + "; refusing reports with 503 until restarted");
    return true;
}

void setDiskFull(ReportWriter& w, bool full) {
    if (full == w.diskFull) return;
    w.diskFull = full;
    logLine(full ? "no space left for database " + w.settings.path +
                       "; refusing reports with 507 until there is room"
                 : "database " + w.settings.path + " has room again; storing reports");
}

void tell(std::vector<PendingReport>& batch, StoreOutcome outcome) {
    for (PendingReport& r : batch) {
        if (r.done) r.done(outcome);
    }
}

// One transaction for the whole batch. A report whose own insert fails (a constraint or
// trigger of the staff's) is refused alone while the transaction goes on; when the transaction
// itself fails, every report still in it gets Failed (an I/O error) or DiskFull (no room).
void commitBatch(ReportWriter& w, std::vector<PendingReport>& batch) {
    if (checkGone(w)) {
        w.stats.gone += batch.size();
        tell(batch, StoreOutcome::Gone);
        return;
    }
    if (w.full) {
        w.stats.full += batch.size();
        tell(batch, StoreOutcome::Full);
        return;
    }
    sqlite3* db = w.db.get();
    const auto started = std::chrono::steady_clock::now();
    std::vector<PendingReport> refused;
    std::array<std::uint64_t, 4> verdicts{};
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Each report's diagnosis is made once, here, and stored beside it. A report whose own
    // insert fails is refused alone; a diagnosis that cannot be stored fails the batch, so no
    // report is ever kept without one. No room on the disk fails the batch too.
    for (std::size_t i = 0; ok && i < batch.size();) {
        if (insertOne(w.insert.get(), batch[i])) {
            Verdict verdict = Verdict::Unknown;
            ok = insertDiagnosis(w.insertDiagnosis.get(), sqlite3_last_insert_rowid(db),
                                 batch[i].receivedAt, batch[i].peer, batch[i].report,
                                 w.settings.prefixes.get(), &verdict);
            ++verdicts[static_cast<std::size_t>(verdict)];
            ++i;
            continue;
        }
        if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL) {
            ok = false;
            break;
        }
        logLine("report not stored: " + std::string(sqlite3_errmsg(db)));
        ok = sqlite3_get_autocommit(db) == 0;  // still in the transaction: only this one failed
        if (ok) {
            refused.push_back(std::move(batch[i]));
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const bool noRoom = !ok && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL;
    if (!ok) {
        // A full disk is said once per change (below), not once per batch.
        if (!noRoom) logLine("reports not stored: " + std::string(sqlite3_errmsg(db)));
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (ok || noRoom) setDiskFull(w, noRoom);
    recordCommitTime(w.stats, std::chrono::steady_clock::now() - started);
    w.stats.failed += refused.size();
    tell(refused, StoreOutcome::Failed);
    const StoreOutcome outcome =
        ok ? StoreOutcome::Stored : (noRoom ? StoreOutcome::DiskFull : StoreOutcome::Failed);
    (ok ? w.stats.stored : noRoom ? w.stats.diskFull : w.stats.failed) += batch.size();
    for (std::size_t v = 0; ok && v < verdicts.size(); ++v)
        w.stats.storedByVerdict[v] += verdicts[v];
    tell(batch, outcome);
    updateSize(w);
}

// Between batches, and at least every tick when idle, the file's identity and size are looked
// at again, so a deleted database or a log cut back shows without a report arriving.
constexpr auto kIdleCheck = std::chrono::seconds(1);

// The verdicts follow the table: every stored report is judged anew, as at a start with a
// changed table. Should that fail, the reports from now on still use the new table, and the
// next start (which finds the stored verdicts made with another table) judges the rest.
void takePrefixTable(ReportWriter& w, std::shared_ptr<const PrefixTable> table) {
    w.settings.prefixes = std::move(table);
    if (w.gone) return;
    sqlite3* db = w.db.get();
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              recomputeDiagnoses(db, w.settings.prefixes.get(), error) &&
              sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        if (error.empty()) error = sqlite3_errmsg(db);
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        logLine("stored verdicts not judged anew with the new prefix table (" + error +
                "); new reports use it, and the next start judges the stored ones");
        return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.3f", seconds);
    logLine("every stored report judged anew with the new prefix table in " + std::string(took) +
            " s");
    updateSize(w);
}

void runWriter(ReportWriter& w) {
    std::vector<PendingReport> batch;
    for (;;) {
        std::shared_ptr<const PrefixTable> table;
        bool newTable = false;
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            if (!w.wake.wait_for(lock, kIdleCheck, [&] {
                    return w.stopping || !w.queue.empty() || w.prefixesChanged;
                })) {
                lock.unlock();
                if (!checkGone(w)) updateSize(w);
                continue;
            }
            newTable = std::exchange(w.prefixesChanged, false);
            table = std::move(w.nextPrefixes);
            // stopping, and everything queued is committed
            if (!newTable && w.queue.empty()) return;
            while (!w.queue.empty() && batch.size() < w.settings.maxBatch) {
                batch.push_back(std::move(w.queue.front()));
                w.queue.pop_front();
            }
            w.stats.queueDepth = w.queue.size();
        }
        // The table first: the reports of this batch came after it was sent.
        if (newTable) takePrefixTable(w, std::move(table));
        if (!batch.empty()) commitBatch(w, batch);
        batch.clear();
    }
}

}  // namespace

ReportWriter::~ReportWriter() {
    stopWriter(*this);
}

bool startWriter(ReportWriter& writer, const WriterSettings& settings, std::string& error) {
    writer.settings = settings;
    writer.db = openForWriting(settings.path, settings.prefixes.get(), error);
    if (writer.db == nullptr) return false;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(writer.db.get(), kInsert, -1, SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
        error = "cannot use database " + settings.path + ": " + sqlite3_errmsg(writer.db.get());
        writer.db.reset();
        return false;
    }
    writer.insert.reset(raw);
    writer.insertDiagnosis = prepareDiagnosisInsert(writer.db.get());
    const auto giveUp = [&](const std::string& why) {
        error = "cannot use database " + settings.path + ": " + why;
        writer.insert.reset();
        writer.insertDiagnosis.reset();
        writer.db.reset();
        return false;
    };
    if (writer.insertDiagnosis == nullptr) return giveUp(sqlite3_errmsg(writer.db.get()));
    // Commits only append to the log; the checkpointer's own connection copies it back.
    if (!disableAutoCheckpoint(writer.db.get())) return giveUp(sqlite3_errmsg(writer.db.get()));
    if (!fileIdentity(settings.path, writer.opened)) return giveUp("it vanished while opening");
    if (!startCheckpointer(writer.checkpointer, settings.path, error)) return giveUp(error);
    updateSize(writer);
    writer.thread = std::thread(runWriter, std::ref(writer));
    return true;
}

void replacePrefixTable(ReportWriter& writer, std::shared_ptr<const PrefixTable> table) {
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        writer.nextPrefixes = std::move(table);
        writer.prefixesChanged = true;
    }
    writer.wake.notify_one();
}

bool databaseFull(const ReportWriter& writer) {
    return writer.settings.maxDatabaseBytes > 0 &&
           writer.stats.databaseBytes.load() >= writer.settings.maxDatabaseBytes;
}

std::string storageFault(const ReportWriter& writer) {
    if (writer.gone) return writer.goneReason;
    if (writer.diskFull) return "no space left for database " + writer.settings.path;
    return "";
}

void submitReport(ReportWriter& writer, PendingReport report) {
    if (writer.gone) {
        ++writer.stats.gone;
        if (report.done) report.done(StoreOutcome::Gone);
        return;
    }
    if (databaseFull(writer)) {
        ++writer.stats.full;
        if (report.done) report.done(StoreOutcome::Full);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        if (!writer.stopping && writer.queue.size() < writer.settings.maxQueue) {
            writer.queue.push_back(std::move(report));
            writer.stats.queueDepth = writer.queue.size();
            writer.wake.notify_one();
            return;
        }
    }
    ++writer.stats.busy;
    if (report.done) report.done(StoreOutcome::Busy);
}

void stopWriter(ReportWriter& writer) {
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
        writer.stopping = true;
    }
    writer.wake.notify_one();
    if (writer.thread.joinable()) writer.thread.join();
    stopCheckpointer(writer.checkpointer);
    writer.insert.reset();
    writer.insertDiagnosis.reset();
    writer.db.reset();
}

std::string utcTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(date) + fraction;
}

}  // namespace collector
