#include "diagnosis_store.h"

#include "verdict.h"

namespace collector {

namespace {

const char* const kTables =
    "CREATE TABLE IF NOT EXISTS diagnoses ("
    " report_id INTEGER PRIMARY KEY,"
    " school TEXT NOT NULL,"
    " received_at TEXT NOT NULL,"
    " verdict TEXT NOT NULL,"
    " exit_ip TEXT NOT NULL,"
    " exit_carrier TEXT NOT NULL,"
    " first_dns TEXT NOT NULL,"
    " answers TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS school_summary ("
    " school TEXT PRIMARY KEY, reports INTEGER NOT NULL, last_at TEXT NOT NULL,"
    " ok INTEGER NOT NULL, mismatch INTEGER NOT NULL, failed INTEGER NOT NULL,"
    " unknown INTEGER NOT NULL, exits INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS school_exits ("
    " school TEXT NOT NULL, exit_ip TEXT NOT NULL, PRIMARY KEY (school, exit_ip)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS school_dns ("
    " school TEXT NOT NULL, first_dns TEXT NOT NULL, reports INTEGER NOT NULL,"
    " ok INTEGER NOT NULL, mismatch INTEGER NOT NULL, failed INTEGER NOT NULL,"
    " unknown INTEGER NOT NULL, PRIMARY KEY (school, first_dns)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS daily_verdicts ("
    " day TEXT NOT NULL, verdict TEXT NOT NULL, reports INTEGER NOT NULL,"
    " PRIMARY KEY (day, verdict)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS diagnosis_state ("
    " key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";

// One report adds one to each summary it falls in.
const char* const kTriggers =
    "CREATE TRIGGER IF NOT EXISTS diagnoses_summaries AFTER INSERT ON diagnoses BEGIN"
    " INSERT INTO school_exits SELECT NEW.school, NEW.exit_ip WHERE NEW.exit_ip <> ''"
    "  ON CONFLICT DO NOTHING;"
    " INSERT INTO school_summary VALUES (NEW.school, 1, NEW.received_at,"
    "  NEW.verdict = 'ok', NEW.verdict = 'mismatch', NEW.verdict = 'failed',"
    "  NEW.verdict = 'unknown',"
    "  (SELECT count(*) FROM school_exits WHERE school = NEW.school))"
    "  ON CONFLICT (school) DO UPDATE SET reports = reports + 1,"
    "  last_at = max(last_at, excluded.last_at), ok = ok + excluded.ok,"
    "  mismatch = mismatch + excluded.mismatch, failed = failed + excluded.failed,"
    "  unknown = unknown + excluded.unknown, exits = excluded.exits;"
    " INSERT INTO school_dns VALUES (NEW.school, NEW.first_dns, 1,"
    "  NEW.verdict = 'ok', NEW.verdict = 'mismatch', NEW.verdict = 'failed',"
    "  NEW.verdict = 'unknown')"
    "  ON CONFLICT (school, first_dns) DO UPDATE SET reports = reports + 1,"
    "  ok = ok + excluded.ok, mismatch = mismatch + excluded.mismatch,"
    "  failed = failed + excluded.failed, unknown = unknown + excluded.unknown;"
    " INSERT INTO daily_verdicts VALUES (substr(NEW.received_at, 1, 10), NEW.verdict, 1)"
    "  ON CONFLICT (day, verdict) DO UPDATE SET reports = reports + 1;"
    "END;";

// Bulk rebuild: the summaries from the diagnoses in one pass each, faster than the trigger
// row by row.
const char* const kRebuild =
    "INSERT INTO school_exits SELECT DISTINCT school, exit_ip FROM diagnoses"
    " WHERE exit_ip <> '';"
    "INSERT INTO school_summary SELECT school, count(*), max(received_at),"
    " sum(verdict = 'ok'), sum(verdict = 'mismatch'), sum(verdict = 'failed'),"
    " sum(verdict = 'unknown'), (SELECT count(*) FROM school_exits e WHERE e.school = d.school)"
    " FROM diagnoses d GROUP BY school;"
    "INSERT INTO school_dns SELECT school, first_dns, count(*), sum(verdict = 'ok'),"
    " sum(verdict = 'mismatch'), sum(verdict = 'failed'), sum(verdict = 'unknown')"
    " FROM diagnoses GROUP BY school, first_dns;"
    "INSERT INTO daily_verdicts SELECT substr(received_at, 1, 10), verdict, count(*)"
    " FROM diagnoses GROUP BY 1, 2;";

const char* const kClear =
    "DROP TRIGGER IF EXISTS diagnoses_summaries;"
    "DELETE FROM diagnoses; DELETE FROM school_summary; DELETE FROM school_exits;"
    "DELETE FROM school_dns; DELETE FROM daily_verdicts;";

const char* const kInsert =
    "INSERT OR REPLACE INTO diagnoses (report_id, school, received_at, verdict, exit_ip,"
    " exit_carrier, first_dns, answers) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string_view columnText(sqlite3_stmt* s, int i) {
    const auto* text = static_cast<const char*>(sqlite3_column_blob(s, i));
    return text == nullptr
               ? std::string_view()
               : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

int bind(sqlite3_stmt* s, int index, std::string_view text) {
    return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

bool insertRow(sqlite3_stmt* s, long long id, std::string_view school, std::string_view receivedAt,
               const Diagnosis& d) {
    int rc = sqlite3_bind_int64(s, 1, id);
    if (rc == SQLITE_OK) rc = bind(s, 2, school);
    if (rc == SQLITE_OK) rc = bind(s, 3, receivedAt);
    if (rc == SQLITE_OK) rc = bind(s, 4, verdictName(d.verdict));
    if (rc == SQLITE_OK) rc = bind(s, 5, d.exitAddress);
    if (rc == SQLITE_OK) rc = bind(s, 6, d.exitCarrier);
    if (rc == SQLITE_OK) rc = bind(s, 7, d.firstDNS);
    if (rc == SQLITE_OK) rc = bind(s, 8, d.answers);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
}

std::string hashOf(const PrefixTable* table) {
    return table == nullptr ? "none" : table->contentHash;
}

}  // namespace

bool createDiagnosisTables(sqlite3* db) {
    return exec(db, kTables) && exec(db, kTriggers);
}

Statement prepareDiagnosisInsert(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    return Statement(raw);
}

bool insertDiagnosis(sqlite3_stmt* insert, long long reportId, const std::string& receivedAt,
                     const std::string& peer, const CheckedReport& report, const PrefixTable* table,
                     Verdict* verdict) {
    const ReportFacts facts{peer, report.fields[2], report.fields[3], report.fields[7]};
    const Diagnosis diagnosis = diagnose(facts, table);
    if (verdict != nullptr) *verdict = diagnosis.verdict;
    return insertRow(insert, reportId, report.fields[0], receivedAt, diagnosis);
}

bool diagnosesOutdated(sqlite3* db, const PrefixTable* table) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM diagnosis_state WHERE key = 'prefix_table'", -1,
                           &raw, nullptr) != SQLITE_OK)
        return true;
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return true;
    return columnText(s.get(), 0) != hashOf(table);
}

bool recomputeDiagnoses(sqlite3* db, const PrefixTable* table, std::string& error) {
    const auto fail = [&] {
        error = sqlite3_errmsg(db);
        return false;
    };
    if (!exec(db, kClear)) return fail();
    Statement insert = prepareDiagnosisInsert(db);
    sqlite3_stmt* raw = nullptr;
    if (insert == nullptr ||
        sqlite3_prepare_v2(db,
                           "SELECT id, school, received_at, peer, public_ip, configured_dns,"
                           " c4_result FROM reports",
                           -1, &raw, nullptr) != SQLITE_OK)
        return fail();
    Statement rows(raw);
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        sqlite3_stmt* r = rows.get();
        const ReportFacts facts{columnText(r, 3), columnText(r, 4), columnText(r, 5),
                                columnText(r, 6)};
        if (!insertRow(insert.get(), sqlite3_column_int64(r, 0), columnText(r, 1), columnText(r, 2),
                       diagnose(facts, table)))
            return fail();
    }
    if (rc != SQLITE_DONE) return fail();
    if (!exec(db, kRebuild) || !exec(db, kTriggers)) return fail();
    sqlite3_stmt* rawState = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO diagnosis_state VALUES ('prefix_table', ?)",
                           -1, &rawState, nullptr) != SQLITE_OK)
        return fail();
    Statement state(rawState);
    bind(state.get(), 1, hashOf(table));
    if (sqlite3_step(state.get()) != SQLITE_DONE) return fail();
    return true;
}

}  // namespace collector
