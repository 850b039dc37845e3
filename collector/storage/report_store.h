// The batch commit, written once for both engines against the SQL layer: a batch of reports
// made ready for storing in, one outcome per report out, in one transaction (one append to the
// write-ahead log, one sync). What the engines write differently (the lookups' texts, one
// statement per report or two) is their dialect's data.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "name_budget.h"
#include "sql_connection.h"
#include "stored_report.h"
#include "summaries.h"

namespace collector {

enum class StoreOutcome {
    Stored,  // committed and synced
    Failed,  // not stored: its insert failed, or the transaction it was in
    Full,    // the database has reached its size cap
    Busy,    // the queue is full
    // The disk (or the file system's quota) has no room for the commit.
    DiskFull,
    // The database file is no longer the one at its path; nothing is stored.
    Gone,
    // The database server cannot be reached, or is starting or stopping: nothing of the batch
    // is known to be stored (a COMMIT cut off may still have been made: the client sends again).
    Unavailable,
};

struct BatchResult {
    std::vector<StoreOutcome> outcomes;  // one per report, in order
    bool noRoom = false;                 // the transaction failed for want of disk space
    bool unreachable = false;            // ... because the database server could not be reached
    std::string error;                   // why the transaction failed (empty: it did not)
    std::vector<std::string> refused;    // why single reports were refused
    // Why the summaries were not brought up to date after the commit (summary_deltas.h);
    // the reports are stored all the same.
    std::string foldError;
};

struct SchoolNameIds {
    long long id = 0, group = 0;
};

inline constexpr std::chrono::milliseconds kFirstReconnectWait{250};
inline constexpr std::chrono::milliseconds kMaxReconnectWait{8000};

// The store on one connection (not owned), and the lookup ids it has seen (names, groups,
// name servers, exits), kept across batches and dropped with a failed one.
struct ReportStore {
    explicit ReportStore(SqlConnection& connection);

    SqlConnection& db;
    SummaryStatements summaries;
    // The flag rule the groups' windows are judged with, and the window last seen stored.
    FlagRule rule;
    std::string windowKnown;
    // New school names per client and hour (off unless set).
    NameBudget budget;
    // This writer's row of each day's totals, drawn at random (kDayTotalSlots of them).
    long long daySlot = 0;
    std::unordered_map<std::string, SchoolNameIds> names;
    std::unordered_map<std::string, long long> groups, resolvers, exits;
    // Where the engine takes a report in one statement, the batch's go out in one pipeline;
    // false sends them one round trip each (kept for measuring the two against each other).
    bool pipeline = true;
    // While the server cannot be reached, connecting again waits this long after each failed
    // try (doubling up to kMaxReconnectWait), so that a batch in the meantime is answered at once.
    std::chrono::milliseconds reconnectWait{0};
    std::chrono::steady_clock::time_point nextReconnect{};
    // Where batches leave deltas for a fold (summary_deltas.h): whether more reports wait
    // (unset: none do). While they do, a batch folds only once foldEvery has passed since the
    // last fold, so that one collector under load folds many batches at once; with none
    // waiting it folds before its replies go, and the summaries hold every report replied to.
    std::function<bool()> moreWaiting;
    std::chrono::milliseconds foldEvery{50};
    std::chrono::steady_clock::time_point nextFold{};
    // Where batches add to the summaries themselves (SQLite), a batch with more waiting leaves
    // its groups' windows to the next due one (on the same schedule): the groups waiting, and
    // whether the stored window is forgotten meanwhile (forgetStoredWindow).
    std::set<long long> staleWindows;
    bool windowForgotten = false;
    bool windowsJudged = false;  // by the batch in progress
};

// Drops the remembered lookup ids, for when the rows behind them may have changed.
void forgetIds(ReportStore& store);

// Whether the connection is up, connecting again first when it is down and its wait is over
// (the statements and ids of the old session are dropped). why: the reason when it is not.
bool storeReachable(ReportStore& store, std::string& why);

// The id of a school name (adding it, and its group when new); inside a transaction. group:
// the name's group, or null to have it computed with aliases only if the name is new (a
// normal form of a long name takes a while).
bool schoolNameId(ReportStore& store, const std::string& name, const SchoolGroup* group,
                  const SchoolAliases* aliases, SchoolNameIds& out);
// The id of a lookup value (a name server or an exit address), adding it when new.
bool lookupId(ReportStore& store, bool resolver, const std::string& value, long long& out);

// A report's row in report_facts: what its verdict, school, name server and exit are, in the
// lookup tables' ids.
struct FactsRow {
    long long id = 0, nameId = 0, resolverId = 0, exitId = 0;
    int verdict = 3;
    std::string carrier;
    int cause = 0;  // causeNumber of a failed report's cause
};
// Inside a transaction; the row is added.
bool insertFacts(ReportStore& store, const FactsRow& facts);

// Adds the deltas batches left (summary_deltas.h) to the summary rows, unless another writer
// is at it (wait: after it, and all of them); nothing to do where batches add their own.
// False on a failure (store.db.error).
bool foldSummaries(ReportStore& store, bool wait = false);

// One transaction for the batch; every report is Stored only once COMMIT has returned. Where a
// failed statement ends the transaction (PostgreSQL), any failure fails the whole batch;
// otherwise a report whose own insert fails (a constraint or trigger of the staff's) is refused
// alone. A connection lost, or a server that is starting or stopping, makes every report
// Unavailable, and the connection is opened again (storeReachable) before a later batch.
BatchResult storeBatch(ReportStore& store, const std::vector<const StoredReport*>& batch);

}  // namespace collector
