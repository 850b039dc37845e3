#include "report_writer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "local_time.h"
#include "retention.h"
#include "thread_name.h"
#include "verdict.h"

namespace collector {

namespace {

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

void updateSize(ReportWriter& w) {
    const StoreSize size = w.engine->size(w.settings.maxDatabaseBytes > 0);
    if (size.walBytes >= 0) w.stats.walBytes = size.walBytes;
    if (!size.read) return;
    if (size.bytes >= 0) w.stats.databaseBytes = size.bytes;
    const bool nowFull =
        w.settings.maxDatabaseBytes > 0 && size.bytes >= w.settings.maxDatabaseBytes;
    if (nowFull != w.full) {
        const std::string what = w.engine->described();
        logLine(nowFull ? what + " reached its size cap of " +
                              std::to_string(w.settings.maxDatabaseBytes) + " bytes" +
                              w.engine->capCounts() + "; refusing reports"
                        : what + " is below its size cap again");
    }
    w.full = nowFull;
}

// Once the file at the path is not the one open, every commit would go into a file that no one
// finds again (and that vanishes when the collector stops), so ingest stops for good: only a
// restart, which opens whatever is at the path then, resumes it.
bool checkGone(ReportWriter& w) {
    if (w.gone) return true;
    std::string why;
    if (!w.engine->moved(why)) return false;
    w.goneReason =
        "database " + w.settings.path + " is no longer the file the collector opened (" + why + ")";
    w.gone = true;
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

// Said once per change: while the server is out of reach, every report is answered 503 at
// once and the writer keeps trying to connect (storeReachable's waits).
void setUnreachable(ReportWriter& w, bool unreachable, const std::string& why) {
    if (unreachable == w.unreachable) return;
    w.unreachable = unreachable;
    std::string reason = why;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    for (char& c : reason) {
        if (c == '\n') c = ' ';
    }
    logLine(unreachable ? "database server unavailable (" + reason +
                              "); answering reports with 503 and connecting again"
                        : "database server reachable again; storing reports");
}

void setFoldFault(ReportWriter& w, const std::string& why) {
    if (why == w.foldFault) return;
    if (!why.empty())
        logLine("summaries not brought up to date (" + why + "); the next commit tries again");
    else
        logLine("summaries up to date again");
    w.foldFault = why;
}

void tell(std::vector<PendingReport>& batch, StoreOutcome outcome) {
    for (PendingReport& r : batch) {
        if (r.done) r.done(outcome);
    }
}

std::shared_ptr<const PrefixTable> currentTable(ReportWriter& w) {
    std::lock_guard<std::mutex> lock(w.tableMutex);
    return w.liveTable;
}

// One transaction for the whole batch (storeBatch): a report whose own insert fails is refused
// alone; when the transaction fails every report gets Failed, or DiskFull for want of room.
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
    const auto started = std::chrono::steady_clock::now();
    // A report judged with a table that a reload has since replaced is judged again, from its
    // stored form, so that no verdict of the old table outlives the reload.
    for (PendingReport& r : batch) {
        if (r.judgedWith == w.settings.prefixes) continue;
        rejudgeStored(r.stored, w.settings.prefixes.get());
        r.judgedWith = w.settings.prefixes;
    }
    std::vector<const StoredReport*> reports;
    reports.reserve(batch.size());
    for (const PendingReport& r : batch) reports.push_back(&r.stored);
    const BatchResult result = storeBatch(*w.store, reports);
    for (const std::string& why : result.refused) logLine("report not stored: " + why);
    // A full disk is said once per change (below), not once per batch.
    if (!result.error.empty() && !result.noRoom && !result.unreachable)
        logLine("reports not stored: " + result.error);
    setUnreachable(w, result.unreachable, result.error);
    if (!result.unreachable && (result.error.empty() || result.noRoom))
        setDiskFull(w, result.noRoom);
    if (!result.unreachable) setFoldFault(w, result.foldError);
    recordCommitTime(w.stats, std::chrono::steady_clock::now() - started);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const StoreOutcome outcome = result.outcomes[i];
        ++(outcome == StoreOutcome::Stored     ? w.stats.stored
           : outcome == StoreOutcome::DiskFull ? w.stats.diskFull
                                               : w.stats.failed);
        if (outcome == StoreOutcome::Stored)
            ++w.stats.storedByVerdict[static_cast<std::size_t>(batch[i].stored.verdict)];
        if (batch[i].done) batch[i].done(outcome);
    }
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
    if (!w.engine->rejudgesStored()) {
        logLine(std::string("stored verdicts on ") + w.engine->connection().dialect().name +
                " are not judged anew with the new prefix table; new reports use it");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    const bool ok =
        w.engine->rejudgeStored(w.settings.prefixes.get(), w.settings.aliases.get(), error);
    // The recount may have given the lookup rows other ids.
    forgetIds(*w.store);
    if (!ok) {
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

// Retention deletes about this many reports a transaction, and at most a few such batches before
// the writer looks at its queue again, so that reports never wait long behind it.
constexpr std::size_t kPruneBatch = 1000;
constexpr int kPruneBatchesInARow = 8;
// How often it looks once it has found nothing (more) to delete.
constexpr auto kPruneEvery = std::chrono::minutes(10);

void pruneIfDue(ReportWriter& w) {
    if (w.settings.retentionDays <= 0 || w.gone || w.unreachable) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < w.nextPrune) return;
    const std::string firstKept = firstKeptDay(w.settings.retentionDays);
    SqlConnection& db = w.engine->connection();
    std::size_t total = 0, deleted = 1;
    for (int i = 0; i < kPruneBatchesInARow && deleted > 0; ++i) {
        if (!sqlTransaction(db,
                            [&] { return pruneReports(db, firstKept, kPruneBatch, deleted); })) {
            logLine("old reports not deleted: " + db.error);
            w.nextPrune = now + kPruneEvery;
            return;
        }
        total += deleted;
    }
    // The last batch found some: more to delete after the next look at the queue.
    w.nextPrune = deleted > 0 ? now : now + kPruneEvery;
    if (total > 0)
        logLine("deleted " + std::to_string(total) + " reports of days before " + firstKept +
                " (report-retention-days " + std::to_string(w.settings.retentionDays) + ")");
    updateSize(w);
}

// Reports' worth of room the batch keeps between commits (a report queued takes some 450 bytes).
constexpr std::size_t kKeptBatchRoom = 1024;

void runWriter(ReportWriter& w) {
    netcheck::nameThisThread("writer");
    std::vector<PendingReport> batch;
    for (;;) {
        bool newTable = false;
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            if (!w.wake.wait_for(lock, kIdleCheck, [&] {
                    return w.stopping || !w.queue.empty() || w.prefixesChanged;
                })) {
                lock.unlock();
                // Out of reach: connecting again when idle too, so that health says when it is
                // back.
                if (w.unreachable) {
                    std::string why;
                    if (storeReachable(*w.store, why)) setUnreachable(w, false, "");
                }
                if (!checkGone(w)) updateSize(w);
                // A new day moves the flag window even when no report comes; what another
                // writer's fold left behind is folded in, so summaries lag a tick at most.
                if (!w.unreachable && !w.gone) {
                    setFoldFault(w, foldSummaries(*w.store) ? "" : w.store->db.error);
                    advanceFlagWindow(w.store->db, w.store->rule, todayLocal(),
                                      w.store->windowKnown);
                }
                pruneIfDue(w);
                continue;
            }
            newTable = std::exchange(w.prefixesChanged, false);
            // stopping, and everything queued is committed: the summaries are left whole
            if (!newTable && w.queue.empty()) {
                lock.unlock();
                if (!w.unreachable && !w.gone && !foldSummaries(*w.store, true))
                    logLine("summaries not brought up to date at the stop (" + w.store->db.error +
                            "); the next collector to start does it");
                return;
            }
            // Everything queued: the busier the service, the more reports share a sync.
            batch.swap(w.queue);
            w.stats.queueDepth = w.queue.size();
        }
        // The table first: the reports of this batch came after it was sent.
        if (newTable) takePrefixTable(w, currentTable(w));
        if (!batch.empty()) commitBatch(w, batch);
        batch.clear();
        pruneIfDue(w);
        // After a burst the room goes back; in steady work both keep theirs.
        if (batch.capacity() > kKeptBatchRoom) std::vector<PendingReport>().swap(batch);
    }
}

}  // namespace

ReportWriter::~ReportWriter() {
    stopWriter(*this);
}

bool startWriter(ReportWriter& writer, const WriterSettings& settings, std::string& error) {
    writer.settings = settings;
    writer.liveTable = settings.prefixes;
    writer.engine =
        openStoreEngine(settings.path, settings.prefixes.get(), settings.aliases.get(), error);
    if (writer.engine == nullptr) return false;
    writer.store = std::make_unique<ReportStore>(writer.engine->connection());
    writer.store->rule = settings.flagRule;
    writer.store->moreWaiting = [&writer] {
        std::lock_guard<std::mutex> lock(writer.mutex);
        return !writer.queue.empty();
    };
    writer.store->budget.perHour = settings.newNamesPerClient;
    writer.store->budget.ipv6PrefixBits = settings.ipv6PrefixBits;
    // The window as of today before the first page reads it (after an upgrade's recount, or a
    // start on another day or with another rule).
    if (!advanceFlagWindow(writer.store->db, writer.store->rule, todayLocal(),
                           writer.store->windowKnown)) {
        error = "cannot compute the schools' flag windows: " + writer.store->db.error;
        return false;
    }
    // What batches left unfolded (a collector stopped mid-way, a restored copy) goes into the
    // summaries before the first page reads them.
    if (!foldSummaries(*writer.store, true)) {
        error = "cannot bring the summaries up to date: " + writer.store->db.error;
        return false;
    }
    updateSize(writer);
    writer.thread = std::thread(runWriter, std::ref(writer));
    return true;
}

void replacePrefixTable(ReportWriter& writer, std::shared_ptr<const PrefixTable> table) {
    {
        std::lock_guard<std::mutex> lock(writer.tableMutex);
        writer.liveTable = std::move(table);
    }
    {
        std::lock_guard<std::mutex> lock(writer.mutex);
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
    if (writer.unreachable) return "database server unavailable";
    return "";
}

void submitReport(ReportWriter& writer, PendingReport report, std::string_view rawBody,
                  const CheckedReport& fields) {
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
    // The work that needs no database is done here, on the request's thread, so the writer's
    // transaction holds only the inserts; the queue then holds the packed body alone.
    report.judgedWith = currentTable(writer);
    report.stored = prepareReport(std::move(report.receivedAt), std::move(report.peer), rawBody,
                                  fields, report.judgedWith.get(), writer.settings.aliases.get());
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
    // The store goes before the connection it runs on.
    writer.store.reset();
    if (writer.engine != nullptr) writer.engine->stop();
    writer.engine.reset();
}

std::string utcTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // The date and time change once a second; a busy service stamps many reports in one.
    thread_local std::time_t madeAt = -1;
    thread_local char date[32];
    if (seconds != madeAt) {
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
        madeAt = seconds;
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    std::string text;
    text.reserve(std::strlen(date) + 5);
    text += date;
    text += fraction;
    return text;
}

}  // namespace collector
