#include "report_store.h"

namespace collector {

namespace {

// The columns the first versions filled stay '' (reports.school and the rest): the packed
// body holds them once.
const char* const kInsert =
    "INSERT INTO reports (received_at, peer, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, raw_body, body)"
    " VALUES (?1, ?2, '', '', '', '', '', '', '', '', '', ?3)";
const char* const kInsertFacts = "INSERT INTO report_facts VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The id column of the first row of s, after binding text (and its hash first, when the
// table is looked up by hash); 0 when none.
bool findId(sqlite3_stmt* s, const std::string& text, bool hashed, long long& id) {
    id = 0;
    int rc = hashed ? sqlite3_bind_int64(s, 1, textHash(text)) : SQLITE_OK;
    if (rc == SQLITE_OK) rc = bindText(s, hashed ? 2 : 1, text);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(s, 0);
        rc = SQLITE_DONE;
    }
    resetStatement(s);
    return rc == SQLITE_DONE;
}

// Adds text (with its hash first when hashed) and further texts to a lookup table.
bool addRow(sqlite3_stmt* s, bool hashed, const std::string& text, const std::string* more,
            long long& id) {
    int rc = hashed ? sqlite3_bind_int64(s, 1, textHash(text)) : SQLITE_OK;
    const int first = hashed ? 2 : 1;
    if (rc == SQLITE_OK) rc = bindText(s, first, text);
    if (rc == SQLITE_OK && more != nullptr) rc = bindText(s, first + 1, *more);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    resetStatement(s);
    id = rc == SQLITE_DONE ? sqlite3_last_insert_rowid(sqlite3_db_handle(s)) : 0;
    return rc == SQLITE_DONE;
}

bool groupId(SqliteStore& st, const SchoolGroup& group, long long& id) {
    if (!findId(st.findGroup.get(), group.key, true, id)) return false;
    return id != 0 || addRow(st.addGroup.get(), true, group.key, &group.display, id);
}

bool insertReport(SqliteStore& st, const StoredReport& r) {
    sqlite3_stmt* s = st.insert.get();
    int rc = bindText(s, 1, r.receivedAt);
    if (rc == SQLITE_OK) rc = bindText(s, 2, r.peer);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob64(s, 3, r.body.data(), r.body.size(), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    resetStatement(s);
    return rc == SQLITE_DONE;
}

}  // namespace

bool insertFacts(SqliteStore& st, const FactsRow& f) {
    sqlite3_stmt* s = st.insertFacts.get();
    int rc = sqlite3_bind_int64(s, 1, f.id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, f.nameId);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 3, f.verdict);
    if (rc == SQLITE_OK) rc = bindText(s, 4, f.carrier);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 5, f.resolverId);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 6, f.exitId);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    resetStatement(s);
    return rc == SQLITE_DONE;
}

namespace {

bool isFull(sqlite3* db) {
    return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL;
}

}  // namespace

void forgetIds(SqliteStore& st) {
    st.names.clear();
    st.resolvers.clear();
    st.exits.clear();
}

bool openStore(SqliteStore& st, sqlite3* db, std::string& error) {
    st.db = db;
    st.insert = prepare(db, kInsert, SQLITE_PREPARE_PERSISTENT);
    st.insertFacts = prepare(db, kInsertFacts, SQLITE_PREPARE_PERSISTENT);
    st.dropReport = prepare(db, "DELETE FROM reports WHERE id = ?1");
    st.findName =
        prepare(db, "SELECT id, group_id FROM school_names WHERE hash = ?1 AND name = ?2");
    st.addName = prepare(db, "INSERT INTO school_names (hash, name, group_id) VALUES (?1, ?2, ?3)");
    st.findGroup = prepare(db, "SELECT id FROM school_groups WHERE hash = ?1 AND key = ?2");
    st.addGroup = prepare(db, "INSERT INTO school_groups (hash, key, display) VALUES (?1, ?2, ?3)");
    st.findResolver = prepare(db, "SELECT id FROM resolvers WHERE hash = ?1 AND address = ?2");
    st.addResolver = prepare(db, "INSERT INTO resolvers (hash, address) VALUES (?1, ?2)");
    st.findExit = prepare(db, "SELECT id FROM exits WHERE address = ?1");
    st.addExit = prepare(db, "INSERT INTO exits (address) VALUES (?1)");
    if (!st.insert || !st.insertFacts || !st.dropReport || !st.findName || !st.addName ||
        !st.findGroup || !st.addGroup || !st.findResolver || !st.addResolver || !st.findExit ||
        !st.addExit || !prepareSummaryWriter(db, st.summaries)) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool schoolNameId(SqliteStore& st, const std::string& name, const SchoolGroup* group,
                  const SchoolAliases* aliases, SqliteStore::Name& out) {
    const auto known = st.names.find(name);
    if (known != st.names.end()) {
        out = known->second;
        return true;
    }
    sqlite3_stmt* find = st.findName.get();
    int rc = sqlite3_bind_int64(find, 1, textHash(name));
    if (rc == SQLITE_OK) rc = bindText(find, 2, name);
    if (rc == SQLITE_OK) rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
        out.id = sqlite3_column_int64(find, 0);
        out.group = sqlite3_column_int64(find, 1);
        resetStatement(find);
        st.names.emplace(name, out);
        return true;
    }
    resetStatement(find);
    if (rc != SQLITE_DONE) return false;
    if (!groupId(st, group != nullptr ? *group : schoolGroup(aliases, name), out.group))
        return false;
    sqlite3_stmt* s = st.addName.get();
    rc = sqlite3_bind_int64(s, 1, textHash(name));
    if (rc == SQLITE_OK) rc = bindText(s, 2, name);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, out.group);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    resetStatement(s);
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
    sqlite3_stmt* find = (resolver ? st.findResolver : st.findExit).get();
    if (!findId(find, value, resolver, out)) return false;
    if (out == 0 &&
        !addRow((resolver ? st.addResolver : st.addExit).get(), resolver, value, nullptr, out))
        return false;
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
        ok = !r.body.empty() && schoolNameId(st, r.school, &r.group, nullptr, name) &&
             lookupId(st, true, r.firstDNS, resolver) &&
             (r.exitAddress.empty() || lookupId(st, false, r.exitAddress, exit));
        if (!ok) break;
        bool stored = insertReport(st, r);
        const FactsRow facts{sqlite3_last_insert_rowid(db), name.id,      resolver, exit,
                             static_cast<int>(r.verdict),   r.exitCarrier};
        // Facts refused (a trigger of the staff's): the report goes with them.
        if (stored && !insertFacts(st, facts)) {
            stored = false;
            const std::string why = sqlite3_errmsg(db);
            sqlite3_stmt* drop = st.dropReport.get();
            sqlite3_bind_int64(drop, 1, facts.id);
            const bool dropped = sqlite3_step(drop) == SQLITE_DONE;
            resetStatement(drop);
            if (!dropped) break;
            result.refused.push_back(why);
            result.outcomes[i] = StoreOutcome::Failed;
            continue;
        }
        if (stored) {
            const CountedReport counted{facts.id,      name.group,    resolver, exit,
                                        facts.verdict, &r.receivedAt, &r.day,   &r.exitCarrier};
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
        forgetIds(st);
        result.outcomes.assign(batch.size(),
                               result.noRoom ? StoreOutcome::DiskFull : StoreOutcome::Failed);
    }
    return result;
}

}  // namespace collector
