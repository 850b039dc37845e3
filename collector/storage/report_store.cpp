#include "report_store.h"

namespace collector {

namespace {

// The columns the first versions filled stay '' (reports.school and the rest): the packed
// body holds them once.
const char* const kInsert =
    "INSERT INTO reports (received_at, peer, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, raw_body, name_id, verdict,"
    " exit_carrier, resolver_id, exit_id, body)"
    " VALUES (?1, ?2, '', '', '', '', '', '', '', '', '', ?3, ?4, ?5, ?6, ?7, ?8)";

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    return Statement(raw);
}

int bindText(sqlite3_stmt* s, int i, const std::string& text) {
    return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void reset(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// The id column of the first row of s, after binding text; 0 when none.
bool findId(sqlite3_stmt* s, const std::string& text, long long& id) {
    id = 0;
    int rc = bindText(s, 1, text);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(s, 0);
        rc = SQLITE_DONE;
    }
    reset(s);
    return rc == SQLITE_DONE;
}

bool groupId(SqliteStore& st, const SchoolGroup& group, long long& id) {
    if (!findId(st.findGroup.get(), group.key, id)) return false;
    if (id != 0) return true;
    sqlite3_stmt* s = st.addGroup.get();
    int rc = bindText(s, 1, group.key);
    if (rc == SQLITE_OK) rc = bindText(s, 2, group.display);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    reset(s);
    id = sqlite3_last_insert_rowid(st.db);
    return rc == SQLITE_DONE;
}

bool insertReport(SqliteStore& st, const StoredReport& r, const SqliteStore::Name& name,
                  long long resolver, long long exit) {
    sqlite3_stmt* s = st.insert.get();
    int rc = bindText(s, 1, r.receivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 2, r.peer);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, name.id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 4, static_cast<int>(r.verdict));
    if (rc == SQLITE_OK) rc = bindText(s, 5, r.exitCarrier);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 6, resolver);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 7, exit);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob64(s, 8, r.body.data(), r.body.size(), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    reset(s);
    return rc == SQLITE_DONE;
}

bool isFull(sqlite3* db) {
    return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL;
}

}  // namespace

bool openStore(SqliteStore& st, sqlite3* db, std::string& error) {
    st.db = db;
    st.insert = prepare(db, kInsert);
    st.findName = prepare(db, "SELECT id, group_id FROM school_names WHERE name = ?1");
    st.addName = prepare(db, "INSERT INTO school_names (name, group_id) VALUES (?1, ?2)");
    st.findGroup = prepare(db, "SELECT id FROM school_groups WHERE key = ?1");
    st.addGroup = prepare(db, "INSERT INTO school_groups (key, display) VALUES (?1, ?2)");
    st.findResolver = prepare(db, "SELECT id FROM resolvers WHERE address = ?1");
    st.addResolver = prepare(db, "INSERT INTO resolvers (address) VALUES (?1)");
    st.findExit = prepare(db, "SELECT id FROM exits WHERE address = ?1");
    st.addExit = prepare(db, "INSERT INTO exits (address) VALUES (?1)");
    if (!st.insert || !st.findName || !st.addName || !st.findGroup || !st.addGroup ||
        !st.findResolver || !st.addResolver || !st.findExit || !st.addExit ||
        !prepareSummaryWriter(db, st.summaries)) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool schoolNameId(SqliteStore& st, const std::string& name, const SchoolGroup& group,
                  SqliteStore::Name& out) {
    const auto known = st.names.find(name);
    if (known != st.names.end()) {
        out = known->second;
        return true;
    }
    sqlite3_stmt* find = st.findName.get();
    int rc = bindText(find, 1, name);
    if (rc == SQLITE_OK) rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
        out.id = sqlite3_column_int64(find, 0);
        out.group = sqlite3_column_int64(find, 1);
        reset(find);
        st.names.emplace(name, out);
        return true;
    }
    reset(find);
    if (rc != SQLITE_DONE || !groupId(st, group, out.group)) return false;
    sqlite3_stmt* s = st.addName.get();
    rc = bindText(s, 1, name);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, out.group);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    reset(s);
    if (rc != SQLITE_DONE) return false;
    out.id = sqlite3_last_insert_rowid(st.db);
    st.names.emplace(name, out);
    return true;
}

bool lookupId(SqliteStore& st, bool resolver, const std::string& value, long long& out) {
    auto& cache = resolver ? st.resolvers : st.exits;
    const auto known = cache.find(value);
    if (known != cache.end()) {
        out = known->second;
        return true;
    }
    if (!findId((resolver ? st.findResolver : st.findExit).get(), value, out)) return false;
    if (out == 0) {
        sqlite3_stmt* s = (resolver ? st.addResolver : st.addExit).get();
        int rc = bindText(s, 1, value);
        if (rc == SQLITE_OK) rc = sqlite3_step(s);
        reset(s);
        if (rc != SQLITE_DONE) return false;
        out = sqlite3_last_insert_rowid(st.db);
    }
    cache.emplace(value, out);
    return true;
}

// A report whose own insert fails (a constraint or trigger of the staff's) is refused alone
// while the transaction goes on; when the transaction itself fails every report gets Failed,
// or DiskFull when the disk had no room. The summaries are added up in memory and written
// once, after the inserts.
BatchResult storeBatch(SqliteStore& st, const std::vector<const StoredReport*>& batch) {
    BatchResult result;
    result.outcomes.assign(batch.size(), StoreOutcome::Stored);
    sqlite3* db = st.db;
    BatchTotals totals;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < batch.size(); ++i) {
        const StoredReport& r = *batch[i];
        SqliteStore::Name name;
        long long resolver = 0;
        long long exit = 0;
        ok = !r.body.empty() && schoolNameId(st, r.school, r.group, name) &&
             lookupId(st, true, r.firstDNS, resolver) &&
             (r.exitAddress.empty() || lookupId(st, false, r.exitAddress, exit));
        if (!ok) break;
        if (insertReport(st, r, name, resolver, exit)) {
            CountedReport counted{sqlite3_last_insert_rowid(db),
                                  name.id,
                                  name.group,
                                  resolver,
                                  exit,
                                  static_cast<int>(r.verdict),
                                  &r.receivedAt,
                                  &r.day,
                                  &r.exitCarrier};
            addToTotals(totals, counted);
            continue;
        }
        if (isFull(db)) {
            ok = false;
            break;
        }
        result.refused.push_back(sqlite3_errmsg(db));
        ok = sqlite3_get_autocommit(db) == 0;  // still in the transaction: only this one failed
        result.outcomes[i] = StoreOutcome::Failed;
    }
    if (ok) ok = applyTotals(st.summaries, totals);
    if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        result.noRoom = isFull(db);
        result.error = sqlite3_errmsg(db);
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // Ids handed out inside the rolled-back transaction are gone with it.
        st.names.clear();
        st.resolvers.clear();
        st.exits.clear();
        result.outcomes.assign(batch.size(),
                               result.noRoom ? StoreOutcome::DiskFull : StoreOutcome::Failed);
    }
    return result;
}

}  // namespace collector
