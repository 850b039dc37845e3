// The one thread that writes reports. Requests hand their reports to a queue, each made ready
// for storing on the request's own thread; the writer takes everything that has gathered and
// commits it as one transaction (group commit), so batches grow with the load and many reports
// share one sync of the log. Each report's outcome is told only after its transaction is
// durable.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prefix_table.h"
#include "report_check.h"
#include "report_store.h"
#include "school_name.h"
#include "store_engine.h"

namespace collector {

struct PendingReport {
    std::string receivedAt;  // UTC, ISO 8601 with milliseconds
    std::string peer;
    // Made by submitReport from the two above and the body, which then lets them go.
    StoredReport stored;
    // The table its verdict was made with: one that a reload has since replaced makes the
    // writer judge the report again before storing it.
    std::shared_ptr<const PrefixTable> judgedWith;
    // Called once, on the writer thread (or the caller's, for Full and Busy); must not throw.
    std::function<void(StoreOutcome)> done;
};

struct WriterSettings {
    // An SQLite file, or a PostgreSQL connection URI (postgresql://...).
    std::string path;
    // "The file" is the database and its write-ahead log together.
    long long maxDatabaseBytes = 0;               // refuse reports once the file is this large
    std::size_t maxQueue = 4096;                  // reports waiting beyond this are refused as Busy
    std::shared_ptr<const PrefixTable> prefixes;  // the exits' carriers; null for none
    std::shared_ptr<const SchoolAliases> aliases;  // the operator's school aliases; null for none
    FlagRule flagRule;  // the schools' flag windows in the summaries are judged with it
    long long newNamesPerClient = 0;  // per hour; 0: no cap (name_budget.h)
    int ipv6PrefixBits = 64;          // how an IPv6 client is counted for it
    // Reports of local days older than this many days are deleted (0: kept for ever).
    int retentionDays = 0;
};

// Upper bounds (seconds) of the commit-time histogram buckets.
inline constexpr std::array<double, 10> kCommitBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,  0.1,    0.25,  0.5,  1.0};

// Counters the writer keeps; read from any thread.
struct WriterStats {
    std::atomic<std::uint64_t> stored{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> full{0};
    std::atomic<std::uint64_t> busy{0};
    std::atomic<std::size_t> queueDepth{0};
    std::atomic<long long> databaseBytes{0};  // the file and its write-ahead log
    std::atomic<long long> walBytes{0};
    std::atomic<std::uint64_t> diskFull{0};
    std::atomic<std::uint64_t> gone{0};
    std::array<std::atomic<std::uint64_t>, kCommitBuckets.size()> commitBuckets{};
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> commitMicros{0};
    // Reports committed, by verdict (Verdict's order: ok, mismatch, failed, unknown).
    std::array<std::atomic<std::uint64_t>, 4> storedByVerdict{};
};

struct ReportWriter {
    WriterSettings settings;
    WriterStats stats;
    // The engine's database and what the writer needs of it; the store on its connection.
    std::unique_ptr<StoreEngine> engine;
    std::unique_ptr<ReportStore> store;
    std::mutex mutex;
    std::condition_variable wake;
    // Swapped whole with the writer's batch, so that the two keep their room and a report
    // queued costs no allocation of its own.
    std::vector<PendingReport> queue;
    bool stopping = false;
    // The table reports are judged with as they arrive; replaced by a reload (under
    // tableMutex, read by the I/O threads). The writer then judges the stored reports anew.
    std::mutex tableMutex;
    std::shared_ptr<const PrefixTable> liveTable;
    bool prefixesChanged = false;  // under mutex
    bool full = false;  // writer thread only: whether the cap was hit (logged once per change)
    std::atomic<bool> diskFull{false};  // the last commit found no room on the disk
    std::atomic<bool> gone{false};      // the file at the path is no longer ours: ingest stops
    // The database server could not be reached by the last try.
    std::atomic<bool> unreachable{false};
    std::string goneReason;  // set once, before gone
    // Writer thread only: why the summaries were last not brought up to date (empty: they
    // were), logged once per change.
    std::string foldFault;
    // Writer thread only: when retention next looks for reports to delete.
    std::chrono::steady_clock::time_point nextPrune{};
    std::thread thread;

    ReportWriter() = default;
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;
    ~ReportWriter();
};

// Opens the database (openStoreEngine) and starts the writer thread. On failure returns false
// with the reason in error.
bool startWriter(ReportWriter& writer, const WriterSettings& settings, std::string& error);

// Makes the report ready for storing from its raw body and checked fields (diagnosis, school
// group, packed body; neither is needed once it returns) and queues it; its done callback tells
// the outcome. A full database or queue is told at once, on the calling thread.
void submitReport(ReportWriter& writer, PendingReport report, std::string_view rawBody,
                  const CheckedReport& fields);

// Hands the writer another prefix table. Before its next batch it judges every stored report
// anew with it (one transaction, as a start with a changed table does) and the reports after.
void replacePrefixTable(ReportWriter& writer, std::shared_ptr<const PrefixTable> table);

// Whether the database has reached its cap, as of the last commit.
bool databaseFull(const ReportWriter& writer);

// Empty while reports can be stored; otherwise why not (the file gone, the disk full, the
// database server out of reach).
std::string storageFault(const ReportWriter& writer);

// Commits what is queued, ends the thread and then the checkpointer, and closes the database;
// safe to call twice.
void stopWriter(ReportWriter& writer);

// The current time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcTimestamp();

}  // namespace collector
