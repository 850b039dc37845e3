/*
 * Stores a batch of reports in PostgreSQL in one transaction. storeBatch first has pgReachable
 * check or reopen the connection, then storeInside finds or adds the lookup ids, inserts the
 * reports with their facts, and adds the batch's totals to the summary tables. The ids are cached
 * in PgStore across batches, and new ones enter the cache before the commit, so every rollback or
 * reconnect must be followed by forgetIds. Shared rows are touched in sorted order throughout,
 * which keeps parallel writers from deadlocking. openPgStore has to come before the first batch.
 */
#include "pg_store.h"

#include <algorithm>
#include <map>
#include <set>

#include "stored_report.h"

namespace collector {

namespace {

// Each report and its facts in one statement, which hands back the id for the summaries. The
// first schema's columns stay '' as on SQLite.
const char* const kInsertReport =
    "WITH r AS (INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
    " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body, body)"
    " VALUES (?1, ?2, '', '', '', '', '', '', '', '', '', ?3) RETURNING id)"
    " INSERT INTO report_facts SELECT id, ?4, ?5, ?6, ?7, ?8 FROM r RETURNING id";

// Lookup rows: found by hash and text, added unless another writer has just added the same
// (then found again once its transaction is over).
const char* const kFindGroup =
    "SELECT id FROM school_groups WHERE hash = ?1 AND md5(key) = md5(?2) AND key = ?2";
// On a conflict DO NOTHING returns no row, and findOrAdd takes that as the sign to search again.
const char* const kAddGroup =
    "INSERT INTO school_groups (hash, key, display) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (hash, md5(key)) DO NOTHING RETURNING id";
// The hash and digest narrow the search, and the comparison of the full text settles any
// collision.
const char* const kFindName =
    "SELECT id, group_id FROM school_names WHERE hash = ?1 AND md5(name) = md5(?2)"
    " AND name = ?2";
// Returns the group along with the id, so that a row just added can be cached in the same form as
// one found.
const char* const kAddName =
    "INSERT INTO school_names (hash, name, group_id) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (hash, md5(name)) DO NOTHING RETURNING id, group_id";
const char* const kFindResolver =
    "SELECT id FROM resolvers WHERE hash = ?1 AND md5(address) = md5(?2) AND address = ?2";
// Takes the same two parameters as kFindResolver, so resolveIds passes one array for both.
const char* const kAddResolver =
    "INSERT INTO resolvers (hash, address) VALUES (?1, ?2)"
    " ON CONFLICT (hash, md5(address)) DO NOTHING RETURNING id";
const char* const kFindExit = "SELECT id FROM exits WHERE address = ?1";
const char* const kAddExit =
    "INSERT INTO exits (address) VALUES (?1) ON CONFLICT (address) DO NOTHING RETURNING id";

// The summaries: a batch's totals added to what the rows hold, under the row's lock, so
// writers in parallel add up rather than overwrite. CASE, as SQLite has no greatest/least.
#define NC_COUNTS_SET(t)                                                                  \
    " ok = " t ".ok + excluded.ok, mismatch = " t                                         \
    ".mismatch + excluded.mismatch,"                                                      \
    " failed = " t ".failed + excluded.failed, unknown = " t                              \
    ".unknown + excluded.unknown,"                                                        \
    " last_at = CASE WHEN excluded.last_at > " t ".last_at THEN excluded.last_at ELSE " t \
    ".last_at END"

// The ten values come in the order tallyParams builds them: three key fields, the four verdict
// counts, last_at, then the first and last id. If the row holds ok 5 and first_id 40 and the batch
// brings ok 3 and first_id 52, the row ends with ok 8 and first_id 40.
const char* const kAddDay =
    "INSERT INTO day_counts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
    " ON CONFLICT (day, group_id, carrier) DO UPDATE SET" NC_COUNTS_SET("day_counts")
    ", first_id = CASE WHEN excluded.first_id < day_counts.first_id THEN excluded.first_id"
    " ELSE day_counts.first_id END,"
    " last_id = CASE WHEN excluded.last_id > day_counts.last_id THEN excluded.last_id"
    " ELSE day_counts.last_id END";
// Four key fields, four counts and last_at; this table keeps no report ids, so tallyParams is
// called with ids false.
const char* const kAddResolverDay =
    "INSERT INTO resolver_days VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
    " ON CONFLICT (day, group_id, resolver_id, carrier) DO UPDATE SET" NC_COUNTS_SET(
        "resolver_days");
// The key has no day or carrier, so one row sums a group's use of a resolver over all its days.
const char* const kAddResolverTotal =
    "INSERT INTO resolver_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (group_id, resolver_id) DO UPDATE SET" NC_COUNTS_SET("resolver_totals");
// The pair itself is the whole fact, so meeting it again changes nothing.
const char* const kAddExitOfSchool =
    "INSERT INTO school_exits VALUES (?1, ?2) ON CONFLICT DO NOTHING";

#undef NC_COUNTS_SET

// PostgreSQL's disk_full.
constexpr std::string_view kDiskFull = "53100";

// The first row of find, else of add, else of find again (another writer added it between).
bool findOrAdd(SqlDb& db, const char* find, std::span<const SqlParam> findParams, const char* add,
               std::span<const SqlParam> addParams, SqlRows& row) {
    // Any row present after a search counts as the answer, so rows left from an earlier use must
    // go first.
    row.rows.clear();
    if (!sqlRun(db, find, findParams, &row)) return false;
    if (!row.rows.empty()) return true;
    // If another transaction has inserted the same key but not committed, this waits for it.
    // Should that one commit, no row comes back and the next search finds its row, provided each
    // statement sees newly committed data, as under READ COMMITTED.
    if (!sqlRun(db, add, addParams, &row)) return false;
    if (!row.rows.empty()) return true;
    if (!sqlRun(db, find, findParams, &row)) return false;
    if (!row.rows.empty()) return true;
    db.error = "a lookup row was neither found nor added";
    return false;
}

// Answers from the cache when it can; otherwise finds or adds the row and caches its id.
bool groupId(PgStore& st, const SchoolGroup& group, long long& id) {
    const auto known = st.groups.find(group.key);
    if (known != st.groups.end()) {
        id = known->second;
        return true;
    }
    const long long hash = textHash(group.key);
    const SqlParam find[] = {sqlInt(hash), sqlText(group.key)};
    const SqlParam add[] = {sqlInt(hash), sqlText(group.key), sqlText(group.display)};
    SqlRows row;
    if (!findOrAdd(st.db, kFindGroup, find, kAddGroup, add, row)) return false;
    id = sqlRowInt(row, 0, 0);
    st.groups.emplace(group.key, id);
    return true;
}

// Every lookup id the batch needs, each table's texts in sorted order (and the tables in a
// fixed order), so that writers in parallel wait on each other's new rows in one order and
// never in a cycle.
bool resolveIds(PgStore& st, const std::vector<const StoredReport*>& batch) {
    // The keys are views into the batch's reports, which must outlive these containers. Repeats
    // collapse: three reports from one new school cause one lookup.
    std::map<std::string_view, const SchoolGroup*> names;
    std::set<std::string_view> resolvers, exits;
    for (const StoredReport* r : batch) {
        if (!st.names.contains(r->school)) names.emplace(r->school, &r->group);
        if (!st.resolvers.contains(r->firstDNS)) resolvers.insert(r->firstDNS);
        // A report without an exit address gets no row in exits; storeInside writes 0 for it.
        if (!r->exitAddress.empty() && !st.exits.contains(r->exitAddress))
            exits.insert(r->exitAddress);
    }
    // Names already stored keep their group; the rest get theirs, groups first.
    std::map<std::string_view, const SchoolGroup*> newNames;
    // Searching before any group is touched means that a known name doesn't cause a group to be
    // added for it.
    for (const auto& [name, group] : names) {
        SqlRows row;
        if (!sqlRun(st.db, kFindName, {sqlInt(textHash(name)), sqlText(name)}, &row)) return false;
        if (row.rows.empty()) {
            newNames.emplace(name, group);
            continue;
        }
        st.names.emplace(std::string(name),
                         SqliteStore::Name{sqlRowInt(row, 0, 0), sqlRowInt(row, 0, 1)});
    }
    std::map<std::string_view, const SchoolGroup*> groups;
    // Sorted again by group key, since name order may differ: names a and b with keys z and y
    // would take z before y, while another writer could take them the other way round. Names
    // sharing a key also become one entry.
    for (const auto& [name, group] : newNames) groups.emplace(group->key, group);
    for (const auto& [key, group] : groups) {
        long long id = 0;
        if (!groupId(st, *group, id)) return false;
    }
    for (const auto& [name, group] : newNames) {
        const long long hash = textHash(name);
        const SqlParam find[] = {sqlInt(hash), sqlText(name)};
        // The group's id is part of the name's row, which is why the groups are resolved first;
        // at() finds each because the loop above cached them all.
        const SqlParam add[] = {sqlInt(hash), sqlText(name), sqlInt(st.groups.at(group->key))};
        SqlRows row;
        if (!findOrAdd(st.db, kFindName, find, kAddName, add, row)) return false;
        // Caches the group the row really holds, which may be another writer's choice and not the
        // one passed in.
        st.names.emplace(std::string(name),
                         SqliteStore::Name{sqlRowInt(row, 0, 0), sqlRowInt(row, 0, 1)});
    }
    // An empty first server is not skipped as an empty exit address is: it is looked up as a text
    // like any other, so storeInside can rely on an entry for each report.
    for (const std::string_view address : resolvers) {
        const SqlParam key[] = {sqlInt(textHash(address)), sqlText(address)};
        SqlRows row;
        if (!findOrAdd(st.db, kFindResolver, key, kAddResolver, key, row)) return false;
        st.resolvers.emplace(std::string(address), sqlRowInt(row, 0, 0));
    }
    for (const std::string_view address : exits) {
        const SqlParam key[] = {sqlText(address)};
        SqlRows row;
        if (!findOrAdd(st.db, kFindExit, key, kAddExit, key, row)) return false;
        st.exits.emplace(std::string(address), sqlRowInt(row, 0, 0));
    }
    return true;
}

// Appends a tally to its key fields in the order the summary statements number their parameters.
// Only day_counts has columns for the first and last id, so ids is true for that table alone.
std::vector<SqlParam> tallyParams(std::vector<SqlParam> key, const Tally& t, bool ids) {
    for (const long long v : t.verdicts) key.push_back(sqlInt(v));
    key.push_back(sqlText(t.lastAt));
    if (ids) {
        key.push_back(sqlInt(t.firstId));
        key.push_back(sqlInt(t.lastId));
    }
    return key;
}

// Each table's rows in the totals' (sorted) order, one pipeline per table.
bool applyTotals(SqlDb& db, const BatchTotals& totals) {
    // One buffer serves all four tables in turn, and is cleared only after its rows have been run.
    std::vector<std::vector<SqlParam>> rows;
    for (const auto& [key, t] : totals.days) {
        rows.push_back(tallyParams(
            {sqlText(std::get<0>(key)), sqlInt(std::get<1>(key)), sqlText(std::get<2>(key))}, t,
            true));
    }
    if (!sqlRunEach(db, kAddDay, rows)) return false;
    rows.clear();
    for (const auto& [key, t] : totals.resolverDays) {
        rows.push_back(tallyParams({sqlText(std::get<0>(key)), sqlInt(std::get<1>(key)),
                                    sqlInt(std::get<2>(key)), sqlText(std::get<3>(key))},
                                   t, false));
    }
    if (!sqlRunEach(db, kAddResolverDay, rows)) return false;
    rows.clear();
    for (const auto& [key, t] : totals.resolvers)
        rows.push_back(tallyParams({sqlInt(key.first), sqlInt(key.second)}, t, false));
    if (!sqlRunEach(db, kAddResolverTotal, rows)) return false;
    rows.clear();
    // The exit pairs carry no counts, so they bypass tallyParams.
    for (const auto& [group, exit] : totals.exits) rows.push_back({sqlInt(group), sqlInt(exit)});
    return sqlRunEach(db, kAddExitOfSchool, rows);
}

// The body of storeBatch's transaction. The totals need the ids the inserts return, so they come
// last, which also means that the locks on busy summary rows are held only from there to the
// commit.
bool storeInside(PgStore& st, const std::vector<const StoredReport*>& batch) {
    // Checked before any statement is sent, so a batch that cannot succeed costs no work on the
    // server. One such report fails the whole batch.
    for (const StoredReport* r : batch) {
        if (r->body.empty()) {
            st.db.error = "a report's body could not be packed";
            return false;
        }
    }
    if (!resolveIds(st, batch)) return false;
    std::vector<std::vector<SqlParam>> runs;
    runs.reserve(batch.size());
    for (const StoredReport* r : batch) {
        const long long exit = r->exitAddress.empty() ? 0 : st.exits.at(r->exitAddress);
        // The eight values follow kInsertReport's ?1 to ?8: three for reports, then five for
        // report_facts. The at() calls rely on resolveIds having cached every text of the batch.
        runs.push_back({sqlText(r->receivedAt), sqlText(r->peer), sqlBlob(r->body),
                        sqlInt(st.names.at(r->school).id), sqlInt(static_cast<int>(r->verdict)),
                        sqlText(r->exitCarrier), sqlInt(st.resolvers.at(r->firstDNS)),
                        sqlInt(exit)});
    }
    // Both ways of sending leave the id of runs[i] in ids[i], which the loop below pairs with
    // batch[i].
    std::vector<SqlRows> ids;
    if (st.pipeline) {
        if (!sqlRunEach(st.db, kInsertReport, runs, &ids)) return false;
    } else {
        ids.resize(runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (!sqlRun(st.db, kInsertReport, runs[i], &ids[i])) return false;
        }
    }
    BatchTotals totals;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const StoredReport& r = *batch[i];
        // Without an id the report could not be counted, and storing it uncounted would leave the
        // summaries short.
        if (ids[i].rows.empty()) {
            st.db.error = "a report's insert returned no id";
            return false;
        }
        // The group comes from the cached name and not from r.group, because a stored name keeps
        // its group. The pointers refer to the report's own strings, so the batch must stay alive
        // while the totals are built.
        const CountedReport counted{sqlRowInt(ids[i], 0, 0),
                                    st.names.at(r.school).group,
                                    st.resolvers.at(r.firstDNS),
                                    r.exitAddress.empty() ? 0 : st.exits.at(r.exitAddress),
                                    static_cast<int>(r.verdict),
                                    &r.receivedAt,
                                    &r.day,
                                    &r.exitCarrier};
        // Summing in memory first means that 100 reports of one group, day and carrier update
        // their day_counts row once, not 100 times.
        addToTotals(totals, counted);
    }
    return applyTotals(st.db, totals);
}

}  // namespace

// Starts from a fresh SqlDb and empty caches, since statements and ids belong to the connection
// they were made on. conn keeps the ownership; db.pg only points to it.
void openPgStore(PgStore& st, PgConnection conn) {
    st.conn = std::move(conn);
    st.db = SqlDb{};
    st.db.pg = st.conn.get();
    forgetIds(st);
}

// Costs no more than new lookups in the next batch, so it can be called whenever the ids are in
// doubt.
void forgetIds(PgStore& st) {
    st.names.clear();
    st.groups.clear();
    st.resolvers.clear();
    st.exits.clear();
}

// PQstatus tells what libpq last knew and asks the server nothing. A connection that died while
// idle can therefore pass here; the batch then fails and the next call reconnects.
bool pgReachable(PgStore& st, std::string& why) {
    PGconn* conn = st.conn.get();
    if (PQstatus(conn) == CONNECTION_OK) return true;
    const auto now = std::chrono::steady_clock::now();
    // Within the wait the old reason is returned at once, so that batches aren't held up by one
    // connection attempt after another.
    if (now < st.nextReconnect) {
        why = PQerrorMessage(conn);
        return false;
    }
    // A connection the server has closed (a restart, an administrator's command) is opened
    // again; the statements prepared on the old session are gone with it.
    PQreset(conn);
    // Done whether or not the reset worked, because PQreset closes the old session first in either
    // case.
    st.db.pgStatements.clear();
    forgetIds(st);
    if (PQstatus(conn) == CONNECTION_OK) {
        st.reconnectWait = std::chrono::milliseconds(0);
        return true;
    }
    why = PQerrorMessage(conn);
    // From 0 the wait becomes 250 ms, then 500, 1000, 2000, 4000 and 8000; the next doubling to
    // 16000 is cut back to 8000. A successful reconnect sets it to 0 again.
    st.reconnectWait =
        std::min(kMaxReconnectWait, std::max(kFirstReconnectWait, 2 * st.reconnectWait));
    // The clock is read anew because the attempt itself may have taken long; with the earlier
    // reading the wait could already be over.
    st.nextReconnect = std::chrono::steady_clock::now() + st.reconnectWait;
    return false;
}

// Returns one outcome per report, in the batch's order. They start as Stored and are overwritten
// on failure, so the early returns for an empty batch and for a commit need no further work.
BatchResult storeBatch(PgStore& st, const std::vector<const StoredReport*>& batch) {
    BatchResult result;
    result.outcomes.assign(batch.size(), StoreOutcome::Stored);
    if (batch.empty()) return result;
    std::string why;
    if (!pgReachable(st, why)) {
        result.unreachable = true;
        result.error = why;
        result.outcomes.assign(batch.size(), StoreOutcome::Unavailable);
        return result;
    }
    if (sqlTransaction(st.db, [&] { return storeInside(st, batch); })) return result;
    result.noRoom = st.db.code == kDiskFull;
    result.error = st.db.error;
    // The connection lost, or the server going down or not yet up: class 08 (connection
    // exception), 57P01-57P03 (admin_shutdown, crash_shutdown, cannot_connect_now).
    const std::string& code = st.db.code;
    // The status check covers a connection that broke without the server sending a code.
    result.unreachable = PQstatus(st.conn.get()) != CONNECTION_OK || code.starts_with("08") ||
                         code == "57P01" || code == "57P02" || code == "57P03";
    // Ids handed out inside the rolled-back transaction are gone with it.
    forgetIds(st);
    // A lost connection takes precedence over a full disk, so if both hold, every report is
    // Unavailable.
    result.outcomes.assign(batch.size(), result.unreachable ? StoreOutcome::Unavailable
                                         : result.noRoom    ? StoreOutcome::DiskFull
                                                            : StoreOutcome::Failed);
    return result;
}

}  // namespace collector
