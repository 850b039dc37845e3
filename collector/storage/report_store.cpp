#include "report_store.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "local_time.h"
#include "summary_deltas.h"

namespace collector {

namespace {

// The first row of find, else of add, else of find again (another writer added it between).
bool findOrAdd(SqlConnection& db, const char* find, std::span<const SqlParam> findParams,
               const char* add, std::span<const SqlParam> addParams, SqlRows& row,
               bool* added = nullptr) {
    row.rows.clear();
    if (!sqlRun(db, find, findParams, &row)) return false;
    if (!row.rows.empty()) return true;
    if (!sqlRun(db, add, addParams, &row)) return false;
    if (added != nullptr) *added = !row.rows.empty();
    if (!row.rows.empty()) return true;
    if (!sqlRun(db, find, findParams, &row)) return false;
    if (!row.rows.empty()) return true;
    db.error = "a lookup row was neither found nor added";
    db.code.clear();
    return false;
}

bool groupId(ReportStore& st, const SchoolGroup& group, long long& id,
             BatchTotals* totals = nullptr) {
    const auto known = st.groups.find(group.key);
    if (known != st.groups.end()) {
        id = known->second;
        return true;
    }
    const long long hash = textHash(group.key);
    const SqlParam find[] = {sqlInt(hash), sqlText(group.key)};
    const SqlParam add[] = {sqlInt(hash), sqlText(group.key), sqlText(group.display)};
    SqlRows row;
    bool added = false;
    if (!findOrAdd(st.db, st.db.dialect().findGroup, find, st.db.dialect().addGroup, add, row,
                   &added))
        return false;
    id = sqlRowInt(row, 0, 0);
    if (added && totals != nullptr) ++totals->newGroups;
    st.groups.emplace(group.key, id);
    return true;
}

// A new name, added under its group's id.
// A new name, added under its group's id; the group's count of names goes up when this writer
// added it (totals: null when not counted by a batch).
bool addName(ReportStore& st, std::string_view name, long long group, SchoolNameIds& out,
             BatchTotals* totals = nullptr) {
    const long long hash = textHash(name);
    const SqlParam find[] = {sqlInt(hash), sqlText(name)};
    const SqlParam add[] = {sqlInt(hash), sqlText(name), sqlInt(group)};
    SqlRows row;
    const SqlDialect& d = st.db.dialect();
    bool added = false;
    if (!findOrAdd(st.db, d.findName, find, d.addName, add, row, &added)) return false;
    out = {sqlRowInt(row, 0, 0), sqlRowInt(row, 0, 1)};
    if (added && totals != nullptr) ++totals->groups[out.group].names;
    st.names.emplace(std::string(name), out);
    return true;
}

// A name already stored, with the group it has; found false when there is none.
bool findName(ReportStore& st, std::string_view name, bool& found) {
    SqlRows row;
    if (!sqlRun(st.db, st.db.dialect().findName, {sqlInt(textHash(name)), sqlText(name)}, &row))
        return false;
    found = !row.rows.empty();
    // The ids go into the cache, not to the caller, which reads st.names once found is true.
    if (found)
        st.names.emplace(std::string(name),
                         SchoolNameIds{sqlRowInt(row, 0, 0), sqlRowInt(row, 0, 1)});
    return true;
}

// Every lookup id the batch needs, each table's texts in sorted order (and the tables in a
// fixed order), so that writers in parallel wait on each other's new rows in one order and
// never in a cycle.
// The bucket's ids, for the names past their client's budget (added when new).
bool overCapIds(ReportStore& st, BatchTotals& totals, SchoolNameIds& out) {
    const std::string name(kOverCapKey);
    bool found = false;
    if (!findName(st, name, found)) return false;
    if (found) {
        out = st.names.at(name);
        return true;
    }
    long long group = 0;
    return groupId(st, overCapGroup(), group, &totals) && addName(st, name, group, out, &totals);
}

bool resolveIds(ReportStore& st, const std::vector<const StoredReport*>& batch,
                BatchTotals& totals, std::vector<std::string_view>& overCap) {
    std::map<std::string_view, const StoredReport*> names;
    std::set<std::string_view> resolvers, exits;
    for (const StoredReport* r : batch) {
        if (!st.names.contains(r->school)) names.emplace(r->school, r);
        if (!st.resolvers.contains(r->firstDNS)) resolvers.insert(r->firstDNS);
        if (!r->exitAddress.empty() && !st.exits.contains(r->exitAddress))
            exits.insert(r->exitAddress);
    }
    // Names already stored keep their group; the rest get theirs, groups first, within their
    // client's budget of new names (past it: the bucket).
    std::vector<std::pair<std::string_view, const StoredReport*>> unknown;
    std::vector<std::string_view> peers;
    for (const auto& [name, report] : names) {
        bool found = false;
        if (!findName(st, name, found)) return false;
        if (!found) unknown.emplace_back(name, report);
        if (!found) peers.push_back(report->peer);
    }
    std::vector<bool> admitted;
    if (!takeNewNames(st.db, st.budget, peers, st.budget.clock(), admitted)) return false;
    std::map<std::string_view, const SchoolGroup*> newNames;
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        if (admitted[i])
            newNames.emplace(unknown[i].first, &unknown[i].second->group);
        else
            overCap.push_back(unknown[i].first);
    }
    if (!overCap.empty()) {
        SchoolNameIds bucket;
        if (!overCapIds(st, totals, bucket)) return false;
        for (const std::string_view name : overCap) st.names.emplace(std::string(name), bucket);
    }
    std::map<std::string_view, const SchoolGroup*> groups;
    for (const auto& [name, group] : newNames) groups.emplace(group->key, group);
    for (const auto& [key, group] : groups) {
        long long id = 0;
        if (!groupId(st, *group, id, &totals)) return false;
    }
    for (const auto& [name, group] : newNames) {
        SchoolNameIds ids;
        if (!addName(st, name, st.groups.at(group->key), ids, &totals)) return false;
    }
    for (const std::string_view address : resolvers) {
        long long id = 0;
        if (!lookupId(st, true, std::string(address), id)) return false;
    }
    for (const std::string_view address : exits) {
        long long id = 0;
        if (!lookupId(st, false, std::string(address), id)) return false;
    }
    return true;
}

// name points into st.names, so an Ids must not be used after forgetIds.
struct Ids {
    const SchoolNameIds* name;
    long long resolver, exit;
};

Ids idsOf(const ReportStore& st, const StoredReport& r) {
    // at() throws for a missing key instead of returning false, which is why every text of the
    // batch has to be resolved first.
    return {&st.names.at(r.school), st.resolvers.at(r.firstDNS),
            r.exitAddress.empty() ? 0 : st.exits.at(r.exitAddress)};
}

void count(BatchTotals& totals, const StoredReport& r, long long id, const Ids& ids) {
    std::string& display = totals.groups[ids.name->group].display;
    if (display.empty()) display = r.group.display;
    addToTotals(totals,
                CountedReport{id, ids.name->group, ids.resolver, ids.exit,
                              static_cast<int>(r.verdict), &r.receivedAt, &r.day, &r.exitCarrier});
}

// Each report and its facts in one statement (the dialect's reportAndFacts), the batch's runs
// in one pipeline: any failure fails the batch.
bool storeJoined(ReportStore& st, const std::vector<const StoredReport*>& batch,
                 BatchTotals& totals) {
    constexpr std::size_t kWidth = 9;
    const char* sql = st.db.dialect().reportAndFacts;
    std::vector<SqlParam> runs;
    runs.reserve(batch.size() * kWidth);
    for (const StoredReport* r : batch) {
        const Ids ids = idsOf(st, *r);
        runs.insert(runs.end(), {sqlText(r->receivedAt), sqlText(r->peer), sqlBlob(r->body),
                                 sqlInt(ids.name->id), sqlInt(static_cast<int>(r->verdict)),
                                 sqlText(r->exitCarrier), sqlInt(ids.resolver), sqlInt(ids.exit),
                                 sqlInt(causeNumber(r->cause))});
    }
    std::vector<SqlRows> ids;
    if (st.pipeline) {
        if (!st.db.runEach(sql, runs, kWidth, &ids)) return false;
    } else {
        ids.resize(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!sqlRun(st.db, sql, std::span<const SqlParam>(runs).subspan(i * kWidth, kWidth),
                        &ids[i]))
                return false;
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (ids[i].rows.empty()) {
            st.db.error = "a report's insert returned no id";
            st.db.code.clear();
            return false;
        }
        count(totals, *batch[i], sqlRowInt(ids[i], 0, 0), idsOf(st, *batch[i]));
    }
    return true;
}

// Each report in its own two statements (the dialect's reportRow and factsRow): a report whose
// insert fails is refused alone while the transaction goes on; false when the transaction
// itself is lost (no room on the disk, or it ended).
bool storeEach(ReportStore& st, const std::vector<const StoredReport*>& batch, BatchTotals& totals,
               BatchResult& result) {
    const SqlDialect& d = st.db.dialect();
    const SqlParam reportShape[] = {sqlText(""), sqlText(""), sqlBlob("")};
    const SqlParam factsShape[] = {sqlInt(0), sqlInt(0), sqlInt(0), sqlText(""),
                                   sqlInt(0), sqlInt(0), sqlInt(0)};
    SqlStatement* report = st.db.statement(d.reportRow, reportShape);
    SqlStatement* facts = st.db.statement(d.factsRow, factsShape);
    if (report == nullptr || facts == nullptr) return false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const StoredReport& r = *batch[i];
        const Ids ids = idsOf(st, r);
        const SqlParam row[] = {sqlText(r.receivedAt), sqlText(r.peer), sqlBlob(r.body)};
        std::optional<long long> id;
        if (!report->runForId(row, id) || !id) {
            if (st.db.diskFull()) return false;
            result.refused.push_back(st.db.error);
            result.outcomes[i] = StoreOutcome::Failed;
            // Still in the transaction: only this one failed.
            if (!st.db.inTransaction()) return false;
            continue;
        }
        const SqlParam factsRow[] = {sqlInt(*id),
                                     sqlInt(ids.name->id),
                                     sqlInt(static_cast<int>(r.verdict)),
                                     sqlText(r.exitCarrier),
                                     sqlInt(ids.resolver),
                                     sqlInt(ids.exit),
                                     sqlInt(causeNumber(r.cause))};
        if (!facts->run(factsRow, nullptr)) {
            // Facts refused (a trigger of the staff's): the report goes with them.
            const std::string why = st.db.error;
            if (!sqlRun(st.db, "DELETE FROM reports WHERE id = ?1", {sqlInt(*id)})) return false;
            result.refused.push_back(why);
            result.outcomes[i] = StoreOutcome::Failed;
            continue;
        }
        count(totals, r, *id, ids);
    }
    return true;
}

// Whether this batch catches the summaries up (the fold, the windows): every foldEvery while
// more reports wait, else every batch.
bool foldDue(ReportStore& st) {
    const auto now = std::chrono::steady_clock::now();
    if (now < st.nextFold && st.moreWaiting && st.moreWaiting()) return false;
    st.nextFold = now + st.foldEvery;
    return true;
}

// The windows left unjudged, judged (inside the caller's transaction) and the stored window
// put back.
bool judgeStale(ReportStore& st, const std::string& today) {
    if (!st.staleWindows.empty()) {
        const std::vector<long long> groups(st.staleWindows.begin(), st.staleWindows.end());
        if (!judgeWindowsAnew(st.db, st.rule, today, groups)) return false;
    }
    return !st.windowForgotten || st.windowKnown.empty() || storeWindow(st.db, st.windowKnown);
}

bool storeInside(ReportStore& st, const std::vector<const StoredReport*>& batch,
                 const std::string& today, BatchResult& result) {
    for (const StoredReport* r : batch) {
        if (r->body.empty()) {
            st.db.error = "a report's body could not be packed";
            st.db.code.clear();
            return false;
        }
    }
    BatchTotals totals;
    totals.slot = st.daySlot;
    std::vector<std::string_view> overCap;
    if (!resolveIds(st, batch, totals, overCap)) return false;
    const bool stored = st.db.dialect().reportAndFacts != nullptr
                            ? storeJoined(st, batch, totals)
                            : storeEach(st, batch, totals, result);
    // Names past a cap are no rows of the store: kept for this batch only, or a flood of them
    // would grow the writer's memory without end.
    for (const std::string_view name : overCap) st.names.erase(std::string(name));
    if (!stored) return false;
    if (st.db.dialect().foldsSummaries)
        return applyExits(st.db, st.summaries, totals) && appendDeltas(st.db, totals);
    // Asked once the reports are in, so that those queued meanwhile count.
    const bool due = foldDue(st);
    st.windowsJudged = due;
    if (!applyExits(st.db, st.summaries, totals) ||
        !applyCounts(st.db, st.summaries, totals, st.rule, today, due))
        return false;
    if (due) {
        for (const auto& [id, g] : totals.groups) st.staleWindows.erase(id);
        return judgeStale(st, today);
    }
    for (const auto& [id, g] : totals.groups) st.staleWindows.insert(id);
    return st.windowForgotten || forgetStoredWindow(st.db);
}

}  // namespace

ReportStore::ReportStore(SqlConnection& connection)
    : db(connection),
      summaries(summaryStatements(connection.dialect())),
      daySlot(static_cast<long long>(std::random_device{}() % kDayTotalSlots)) {}

void forgetIds(ReportStore& st) {
    st.names.clear();
    st.groups.clear();
    st.resolvers.clear();
    st.exits.clear();
    st.windowKnown.clear();
}

bool storeReachable(ReportStore& st, std::string& why) {
    if (st.db.connected()) return true;
    const auto now = std::chrono::steady_clock::now();
    // Until the wait is over, callers get the last error at once and the server is not tried, so
    // each batch in an outage does not pay for a connection attempt.
    if (now < st.nextReconnect) {
        why = st.db.error;
        return false;
    }
    // A connection the server has closed (a restart, an administrator's command) is opened
    // again; what was known on the old session goes with it.
    const bool up = st.db.reopen();
    forgetIds(st);
    if (up) {
        // Back to zero, so that the next outage starts again from the shortest wait.
        st.reconnectWait = std::chrono::milliseconds(0);
        return true;
    }
    why = st.db.error;
    // Doubles from the first wait up to the limit: with a first wait of w, failures in a row give
    // w, 2w, 4w and so on. The max covers the start, where twice zero is still zero.
    st.reconnectWait =
        std::min(kMaxReconnectWait, std::max(kFirstReconnectWait, 2 * st.reconnectWait));
    // The clock is read again because reopen may have taken long; counted from the earlier
    // reading, the wait could already be over.
    st.nextReconnect = std::chrono::steady_clock::now() + st.reconnectWait;
    return false;
}

// Does for one name what resolveIds does for a batch. A name already stored keeps its group
// whatever the caller passes; group and aliases matter only for a new one. It opens no transaction
// of its own.
bool schoolNameId(ReportStore& st, const std::string& name, const SchoolGroup* group,
                  const SchoolAliases* aliases, SchoolNameIds& out) {
    const auto known = st.names.find(name);
    if (known != st.names.end()) {
        out = known->second;
        return true;
    }
    bool found = false;
    if (!findName(st, name, found)) return false;
    if (found) {
        out = st.names.at(name);
        return true;
    }
    long long groupIdOut = 0;
    // A null group means the caller has not worked it out, so it is derived from the name and the
    // aliases, and only once the name proves to be new.
    if (!groupId(st, group != nullptr ? *group : schoolGroup(aliases, name), groupIdOut))
        return false;
    return addName(st, name, groupIdOut, out);
}

bool lookupId(ReportStore& st, bool resolver, const std::string& value, long long& out) {
    auto& cache = resolver ? st.resolvers : st.exits;
    const auto known = cache.find(value);
    if (known != cache.end()) {
        out = known->second;
        return true;
    }
    const SqlDialect& d = st.db.dialect();
    const long long hash = textHash(value);
    const SqlParam hashed[] = {sqlInt(hash), sqlText(value)};
    const SqlParam plain[] = {sqlText(value)};
    // Resolvers are found by hash and text, exits by the address alone. The same parameters serve
    // the find and the add, so both statements of a table must number them alike.
    const std::span<const SqlParam> key = resolver ? std::span<const SqlParam>(hashed) : plain;
    SqlRows row;
    if (!findOrAdd(st.db, resolver ? d.findResolver : d.findExit, key,
                   resolver ? d.addResolver : d.addExit, key, row))
        return false;
    out = sqlRowInt(row, 0, 0);
    cache.emplace(value, out);
    return true;
}

bool foldSummaries(ReportStore& st, bool wait) {
    if (!st.db.dialect().foldsSummaries) {
        if (st.staleWindows.empty() && !st.windowForgotten) return true;
        if (!sqlTransaction(st.db, [&] { return judgeStale(st, todayLocal()); })) return false;
        st.staleWindows.clear();
        st.windowForgotten = false;
        return true;
    }
    std::size_t folded = 0;
    return foldDeltas(st.db, st.summaries, st.rule, st.daySlot, wait, folded);
}

bool insertFacts(ReportStore& st, const FactsRow& f) {
    return sqlRun(st.db, st.db.dialect().factsRow,
                  {sqlInt(f.id), sqlInt(f.nameId), sqlInt(f.verdict), sqlText(f.carrier),
                   sqlInt(f.resolverId), sqlInt(f.exitId), sqlInt(f.cause)});
}

BatchResult storeBatch(ReportStore& st, const std::vector<const StoredReport*>& batch) {
    BatchResult result;
    result.outcomes.assign(batch.size(), StoreOutcome::Stored);
    if (batch.empty()) return result;
    std::string why;
    if (!storeReachable(st, why)) {
        result.unreachable = true;
        result.error = why;
        result.outcomes.assign(batch.size(), StoreOutcome::Unavailable);
        return result;
    }
    SqlConnection& db = st.db;
    // A new day moves the flag window first, in a transaction of its own: the batch's rows are
    // then locked in one order. Should it fail, the batch's own groups still get the new window.
    const std::string today = todayLocal();
    const std::string knownBefore = st.windowKnown;
    if (!advanceFlagWindow(db, st.rule, today, st.windowKnown)) st.windowKnown.clear();
    // A moved window is stored again: a batch that leaves windows unjudged forgets it anew.
    if (st.windowKnown != knownBefore) st.windowForgotten = false;
    if (db.script(db.dialect().beginWrite) && storeInside(st, batch, today, result) &&
        db.commit()) {
        if (db.dialect().foldsSummaries) {
            // Stored whatever the fold does: what it leaves, the next one takes. Asked as late
            // as can be, so that the reports queued meanwhile count.
            const bool due = foldDue(st);
            if (due && !foldSummaries(st)) result.foldError = db.error;
        } else {
            if (st.windowsJudged) st.staleWindows.clear();
            st.windowForgotten = !st.windowsJudged;
        }
        return result;
    }
    // Whether the stored window went with the rollback or not, the next batch forgets it again.
    st.windowForgotten = false;
    // Read before the rollback, which has failures of its own to tell.
    result.noRoom = db.diskFull();
    result.error = db.error;
    result.unreachable = db.unavailable();
    const std::string code = db.code;
    if (db.inTransaction()) db.script("ROLLBACK");
    db.error = result.error;
    db.code = code;
    // Ids handed out inside the rolled-back transaction are gone with it.
    forgetIds(st);
    result.outcomes.assign(batch.size(), result.unreachable ? StoreOutcome::Unavailable
                                         : result.noRoom    ? StoreOutcome::DiskFull
                                                            : StoreOutcome::Failed);
    return result;
}

}  // namespace collector
