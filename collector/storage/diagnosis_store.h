// The diagnoses beside the reports, and the summary tables the staff pages read: per school,
// per school and first name server, per day and verdict. A report's diagnosis is written in
// the same transaction as the report; triggers keep the summaries in step.
#pragma once

#include <string>

#include "prefix_table.h"
#include "report_check.h"
#include "sqlite_handles.h"
#include "verdict.h"

namespace collector {

// Creates the tables and triggers (schema version 2).
bool createDiagnosisTables(sqlite3* db);

// Computes every report's diagnosis anew with table (null: none) and rebuilds the summaries;
// run inside the caller's transaction. Records the table's content hash.
bool recomputeDiagnoses(sqlite3* db, const PrefixTable* table, std::string& error);

// Whether the diagnoses were computed with a table of another content than this one.
bool diagnosesOutdated(sqlite3* db, const PrefixTable* table);

Statement prepareDiagnosisInsert(sqlite3* db);

// Diagnoses one stored report and inserts the row; reportId is its rowid. verdict, when given,
// receives the verdict.
bool insertDiagnosis(sqlite3_stmt* insert, long long reportId, const std::string& receivedAt,
                     const std::string& peer, const CheckedReport& report, const PrefixTable* table,
                     Verdict* verdict = nullptr);

}  // namespace collector
