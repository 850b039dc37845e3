/*
 * Records which prefix table, aliases and time zone the summaries were made with, and redoes what
 * depends on them. currentState and storedState give two states to compare, and recordState saves
 * one. rediagnoseReports refills report_facts from the stored reports, chunk by chunk, while
 * regroupSchools leaves the facts alone and only reassigns names to groups. A false return can
 * come after some rows were already changed, so the caller has to roll back.
 */
#include "diagnosis_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "local_time.h"
#include "name_budget.h"
#include "report_store.h"

namespace collector {

namespace {

std::string aliasHash(const SchoolAliases* aliases) {
    return aliases == nullptr ? "none" : aliases->contentHash;
}

// Reports read and then written per pass. With ids 1 to 4500 the passes end at 2000, 4000 and
// 4500, and a fourth finds no rows and ends the loop.
constexpr long long kChunk = 2000;

}  // namespace

StoreState currentState(const PrefixTable* prefixes, const SchoolAliases* aliases) {
    return StoreState{prefixes == nullptr ? "none" : prefixes->contentHash, aliasHash(aliases),
                      timeZoneName()};
}

StoreState storedState(sqlite3* db) {
    StoreState state;
    Statement s = prepare(db, "SELECT key, value FROM store_state");
    // Empty members then mean "not recorded", which differs from the "none" that currentState
    // gives for a missing table or alias map.
    if (s == nullptr) return state;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        const std::string_view key = columnText(s.get(), 0);
        std::string value(columnText(s.get(), 1));
        if (key == "prefix_table") state.prefixTable = std::move(value);
        if (key == "aliases") state.aliases = std::move(value);
        if (key == "time_zone") state.timeZone = std::move(value);
    }
    return state;
}

bool recordState(sqlite3* db, const StoreState& state) {
    if (!exec(db,
              "CREATE TABLE IF NOT EXISTS store_state (key TEXT PRIMARY KEY,"
              " value TEXT NOT NULL) WITHOUT ROWID"))
        return false;
    Statement s = prepare(db, "INSERT OR REPLACE INTO store_state VALUES (?1, ?2)");
    if (s == nullptr) return false;
    const std::pair<const char*, const std::string*> rows[] = {{"prefix_table", &state.prefixTable},
                                                               {"aliases", &state.aliases},
                                                               {"time_zone", &state.timeZone}};
    for (const auto& [key, value] : rows) {
        bindText(s.get(), 1, key, SQLITE_TRANSIENT);
        bindText(s.get(), 2, *value, SQLITE_TRANSIENT);
        if (sqlite3_step(s.get()) != SQLITE_DONE) return false;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(s.get());
    }
    return true;
}

bool rediagnoseReports(SqliteConnection& connection, const PrefixTable* prefixes,
                       const SchoolAliases* aliases, std::string& error) {
    sqlite3* const db = connection.handle();
    // Keeps a message already set; otherwise it takes SQLite's latest, so it has to be called
    // before another call on db replaces that.
    const auto fail = [&] {
        if (error.empty()) error = sqlite3_errmsg(db);
        return false;
    };
    ReportStore store(connection);
    std::string columns = "SELECT id, peer, body";
    // The order fixes the column numbers read below: id 0, peer 1, body 2, the nine legacy columns
    // 3 to 11, and the over-cap mark 12.
    for (const std::string_view c : kLegacyColumns) columns += ", " + std::string(c);
    // Reports counted under the bucket of names past their client's cap stay there: judging
    // them anew must not give their names a place in the lists after all.
    const std::string overCap(kOverCapKey);
    columns += ", EXISTS (SELECT 1 FROM temp.over_cap o WHERE o.id = reports.id)";
    // A temporary table lives as long as its connection, so one left by an earlier run would make
    // the CREATE below fail.
    if (!exec(db, "DROP TABLE IF EXISTS temp.over_cap")) return fail();
    // Which reports are in the bucket is known only from report_facts, so their ids are saved
    // before that table is emptied. The SELECT on reports names over_cap too, and can be prepared
    // only once it exists.
    Statement keep = prepare(db,
                             "CREATE TEMP TABLE over_cap AS SELECT f.id FROM report_facts f JOIN"
                             " school_names n ON n.id = f.name_id WHERE n.name = ?1");
    if (keep == nullptr) return fail();
    bindText(keep.get(), 1, overCap, SQLITE_TRANSIENT);
    if (sqlite3_step(keep.get()) != SQLITE_DONE) return fail();
    Statement rows =
        prepare(db, (columns + " FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2").c_str());
    if (rows == nullptr || !exec(db, "DELETE FROM report_facts")) return fail();
    const SchoolGroup overCapGroup_ = overCapGroup();
    // A chunk of rows is read, then its facts written, so that no write runs under the open
    // read; the reports themselves are never rewritten.
    long long after = 0;
    std::vector<FactsRow> chunk;
    CheckedReport fields;
    std::string raw;
    for (;;) {
        chunk.clear();
        sqlite3_bind_int64(rows.get(), 1, after);
        sqlite3_bind_int64(rows.get(), 2, kChunk);
        int rc;
        while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
            sqlite3_stmt* r = rows.get();
            FactsRow c;
            c.id = sqlite3_column_int64(r, 0);
            std::array<std::string_view, 9> legacy;
            for (int i = 0; i < 9; ++i) legacy[static_cast<std::size_t>(i)] = columnText(r, 3 + i);
            // One unreadable report stops the whole run: its old facts are already deleted, and
            // skipping it would leave it without any.
            if (!readStoredReport(sqlite3_column_blob(r, 2),
                                  static_cast<std::size_t>(sqlite3_column_bytes(r, 2)), legacy,
                                  fields, raw)) {
                error = "report " + std::to_string(c.id) + " cannot be read back";
                return false;
            }
            const Diagnosis d = diagnoseStored(columnText(r, 1), fields, prefixes);
            SchoolNameIds name;
            const bool bucketed = sqlite3_column_int(r, 12) != 0;
            // A bucketed report gets the bucket's name and group directly, without the aliases. An
            // empty exit address is not looked up, so exitId keeps its initial value.
            if (!(bucketed ? schoolNameId(store, overCap, &overCapGroup_, nullptr, name)
                           : schoolNameId(store, fields[ReportField::School], nullptr, aliases, name)) ||
                !lookupId(store, true, d.firstDNS, c.resolverId) ||
                (!d.exitAddress.empty() && !lookupId(store, false, d.exitAddress, c.exitId)))
                return fail();
            c.nameId = name.id;
            c.verdict = static_cast<int>(d.verdict);
            c.carrier = d.exitCarrier;
            c.cause = causeNumber(d.cause);
            chunk.push_back(std::move(c));
        }
        // Ends the read, so that the facts can be written and the next start id bound. SQLite
        // would also refuse to drop over_cap while a SELECT still had it open.
        sqlite3_reset(rows.get());
        if (rc != SQLITE_DONE) return fail();
        if (chunk.empty()) return exec(db, "DROP TABLE temp.over_cap") || fail();
        for (const FactsRow& c : chunk)
            if (!insertFacts(store, c)) return fail();
        // Continues from the last id instead of an offset, so gaps left by deleted reports do no
        // harm.
        after = chunk.back().id;
    }
}

// Walks the names from most to least reported, ties by id. The first name of each group key finds
// or adds the group and sets its display name; later names with that key are only moved into it.
// Of two names sharing a key, with 40 and 3 reports, the first decides.
bool regroupSchools(sqlite3* db, const SchoolAliases* aliases, std::string& error) {
    const auto fail = [&] {
        if (error.empty()) error = sqlite3_errmsg(db);
        return false;
    };
    struct NameRow {
        long long id;
        std::string name;
    };
    // The list is read in full first, so that its query is closed before school_names is updated.
    std::vector<NameRow> names;
    {
        // The most reported name of a group without an alias gives the group its display name.
        Statement s = prepare(db,
                              "SELECT id, name FROM school_names ORDER BY (SELECT count(*) FROM"
                              " report_facts f WHERE f.name_id = school_names.id) DESC, id");
        if (s == nullptr) return fail();
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            names.push_back(
                {sqlite3_column_int64(s.get(), 0), std::string(columnText(s.get(), 1))});
    }
    Statement find = prepare(db, "SELECT id FROM school_groups WHERE hash = ?1 AND key = ?2");
    Statement add =
        prepare(db, "INSERT INTO school_groups (hash, key, display) VALUES (?3, ?1, ?2)");
    Statement display = prepare(db, "UPDATE school_groups SET display = ?2 WHERE id = ?1");
    Statement move = prepare(db, "UPDATE school_names SET group_id = ?2 WHERE id = ?1");
    if (find == nullptr || add == nullptr || display == nullptr || move == nullptr) return fail();
    std::unordered_map<std::string, long long> seen;
    for (const NameRow& n : names) {
        // The bucket's name stays the bucket's, whatever the aliases say.
        const SchoolGroup g = n.name == kOverCapKey ? overCapGroup() : schoolGroup(aliases, n.name);
        // 0 stands for "no such group yet", so this relies on no group having that id.
        long long id = 0;
        auto known = seen.find(g.key);
        if (known != seen.end()) {
            id = known->second;
        } else {
            // The key is compared as well as the hash, since two keys can share a hash.
            sqlite3_bind_int64(find.get(), 1, textHash(g.key));
            bindText(find.get(), 2, g.key, SQLITE_TRANSIENT);
            const int rc = sqlite3_step(find.get());
            if (rc == SQLITE_ROW) id = sqlite3_column_int64(find.get(), 0);
            sqlite3_reset(find.get());
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
            // Both statements take the display name as ?2, but ?1 is the key when adding and the
            // id when updating; only adding has a ?3, the hash.
            Statement& s = id == 0 ? add : display;
            if (id != 0) sqlite3_bind_int64(s.get(), 1, id);
            if (id == 0) bindText(s.get(), 1, g.key, SQLITE_TRANSIENT);
            if (id == 0) sqlite3_bind_int64(s.get(), 3, textHash(g.key));
            bindText(s.get(), 2, g.display, SQLITE_TRANSIENT);
            if (sqlite3_step(s.get()) != SQLITE_DONE) return fail();
            sqlite3_reset(s.get());
            // Read before any other insert on this connection, which would replace it.
            if (id == 0) id = sqlite3_last_insert_rowid(db);
            seen.emplace(g.key, id);
        }
        sqlite3_bind_int64(move.get(), 1, n.id);
        sqlite3_bind_int64(move.get(), 2, id);
        if (sqlite3_step(move.get()) != SQLITE_DONE) return fail();
        sqlite3_reset(move.get());
    }
    // Has to follow the loop: only once every name has moved is it known which groups are empty.
    if (!exec(db, "DELETE FROM school_groups WHERE id NOT IN (SELECT group_id FROM school_names)"))
        return fail();
    return true;
}

}  // namespace collector
