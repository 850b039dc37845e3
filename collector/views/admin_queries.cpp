/*
 * Answers the staff pages' questions by building SQL, running it and copying the result rows into
 * plain structs. A query function joins text from the column helpers, compiles it with prepare,
 * binds the caller's values and steps through the rows. schoolRow and reportRow read columns by
 * position, so the column lists and these readers must change together. Functions that fill a list
 * report failure by their bool and may leave the rows read so far in out.
 */
#include "admin_queries.h"

#include <iterator>

namespace collector {

namespace {

// Gives null for a null db as well as for SQL that does not compile, so callers have one check
// before binding.
Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        return nullptr;
    return Statement(raw);
}

// A NULL column and an empty one both come back as an empty string. The blob is fetched before its
// size, the order SQLite recommends, and the size is used instead of a terminator, so zero bytes
// inside a value are kept.
std::string text(sqlite3_stmt* s, int i) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, i));
    return data == nullptr
               ? ""
               : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so value need not outlive the call. Parameters
// count from 1, result columns from 0.
void bindText(sqlite3_stmt* s, int i, const std::string& value) {
    sqlite3_bind_text64(s, i, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A text column as a query reads it: whole, or its first prefixBytes bytes (the cut is made by
// SQLite, so the rest never reaches this process's strings).
std::string field(const std::string& column, std::size_t prefixBytes) {
    if (prefixBytes == kWholeFields) return column;
    // On a blob substr counts bytes, on text it would count characters. With prefixBytes 5, a name
    // of two three-byte characters comes back as the first one and two bytes of the second, so a
    // cut value can end inside a UTF-8 sequence.
    return "substr(CAST(" + column + " AS BLOB), 1, " + std::to_string(prefixBytes) + ")";
}

// The ORDER BY for each sort key; shares sort by their ratio, ties by school.
constexpr std::array<const char*, kSchoolSortKeys.size()> kSchoolOrder = {
    "school",
    "reports",
    "last_at",
    "CAST(ok AS REAL) / reports",
    "CAST(mismatch AS REAL) / reports",
    "CAST(failed AS REAL) / reports",
    "CAST(unknown AS REAL) / reports",
    "exits"};

// The same first eight columns as schoolColumns, in the same order, so that schoolRow can read
// either.
const char* const kSchoolColumns =
    "school, reports, last_at, ok, mismatch, failed, unknown, exits FROM school_summary";

// The school columns with the name cut, and the school's newest report.
std::string schoolColumns(std::size_t prefixBytes) {
    // The subquery is column 8; max over no reports is NULL, which reads as 0.
    return field("school", prefixBytes) +
           ", reports, last_at, ok, mismatch, failed, unknown, exits,"
           " (SELECT max(id) FROM reports r WHERE r.school = s.school) FROM school_summary s";
}

SchoolRow schoolRow(sqlite3_stmt* s) {
    SchoolRow row;
    row.school = text(s, 0);
    row.reports = sqlite3_column_int64(s, 1);
    row.lastAt = text(s, 2);
    // Columns 3 to 6 are ok, mismatch, failed and unknown, the order in which verdictIndex numbers
    // them.
    for (int v = 0; v < 4; ++v)
        row.verdicts[static_cast<std::size_t>(v)] = sqlite3_column_int64(s, 3 + v);
    row.exits = sqlite3_column_int64(s, 7);
    return row;
}

int verdictIndex(const std::string& verdict) {
    if (verdict == "ok") return 0;
    if (verdict == "mismatch") return 1;
    if (verdict == "failed") return 2;
    return 3;
}

// Entry i becomes column i + 1, after r.id: the first 11 fill ReportRow::fields, the last five its
// diagnosis members. Moving an entry means changing reportRow and inReportTable too.
constexpr const char* kReportFields[] = {
    "r.received_at", "r.peer",           "r.school",          "r.local_ip",
    "r.public_ip",   "r.configured_dns", "r.interfaces_info", "r.routes",
    "r.outbound_if", "r.c4_result",      "r.raw_body",        "d.verdict",
    "d.exit_ip",     "d.exit_carrier",   "d.first_dns",       "d.answers"};

// What a school's table of reports shows (indexes into kReportFields); the rest, the raw body
// above all, is left unread there.
bool inReportTable(std::size_t i) {
    return i == 0 || i == 5 || i == 8 || i == 9 || i == 11 || i == 12 || i == 13 || i == 15;
}

std::string reportColumns(std::size_t prefixBytes, bool tableOnly) {
    std::string sql = "SELECT r.id";
    // A field left out is selected as '' so that the later columns keep their numbers.
    for (std::size_t i = 0; i < std::size(kReportFields); ++i)
        sql += ", " + (tableOnly && !inReportTable(i) ? std::string("''")
                                                      : field(kReportFields[i], prefixBytes));
    return sql + " FROM reports r LEFT JOIN diagnoses d ON d.report_id = r.id ";
}

ReportRow reportRow(sqlite3_stmt* s) {
    ReportRow row;
    row.id = sqlite3_column_int64(s, 0);
    for (int i = 0; i < 11; ++i) row.fields[static_cast<std::size_t>(i)] = text(s, i + 1);
    row.verdict = text(s, 12);
    // For a report without a diagnosis the LEFT JOIN gives a NULL verdict, which arrives here
    // empty.
    if (row.verdict.empty()) row.verdict = "unknown";
    row.exitIP = text(s, 13);
    row.exitCarrier = text(s, 14);
    row.firstDNS = text(s, 15);
    row.answers = text(s, 16);
    return row;
}

}  // namespace

bool querySchools(sqlite3* db, std::size_t sortKey, bool descending, long long offset,
                  long long limit, std::size_t prefixBytes, SchoolPage& out) {
    if (sortKey >= kSchoolOrder.size()) sortKey = 0;
    Statement count = prepare(db, "SELECT count(*) FROM school_summary");
    if (count == nullptr || sqlite3_step(count.get()) != SQLITE_ROW) return false;
    out.total = sqlite3_column_int64(count.get(), 0);
    // A column to sort by cannot be a bound parameter, so it is picked from kSchoolOrder. The CAST
    // there avoids integer division: 3 ok of 4 reports sort as 0.75, not 0. The closing school
    // puts ties in a fixed order across pages, and it names the table's column, so cut names still
    // sort by the whole name.
    const std::string sql = "SELECT " + schoolColumns(prefixBytes) + " ORDER BY " +
                            kSchoolOrder[sortKey] + (descending ? " DESC" : " ASC") +
                            ", school LIMIT ? OFFSET ?";
    Statement s = prepare(db, sql);
    if (s == nullptr) return false;
    sqlite3_bind_int64(s.get(), 1, limit);
    sqlite3_bind_int64(s.get(), 2, offset);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        out.rows.push_back(schoolRow(s.get()));
        out.rows.back().newestReport = sqlite3_column_int64(s.get(), 8);
    }
    return rc == SQLITE_DONE;
}

bool queryDays(sqlite3* db, const std::string& firstDay, std::vector<DayCounts>& out) {
    Statement s = prepare(db,
                          "SELECT day, verdict, reports FROM daily_verdicts WHERE day >= ?"
                          " ORDER BY day");
    if (s == nullptr) return false;
    bindText(s.get(), 1, firstDay);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const std::string day = text(s.get(), 0);
        // ORDER BY day puts a day's rows next to each other, so comparing with the last entry is
        // enough. Rows (D, ok, 3) and (D, failed, 1) become one entry with counts 3, 0, 1, 0.
        if (out.empty() || out.back().day != day) out.push_back(DayCounts{day, {}});
        // Added, not assigned, since verdictIndex sends every text it does not know to the same
        // slot as unknown.
        out.back().counts[static_cast<std::size_t>(verdictIndex(text(s.get(), 1)))] +=
            sqlite3_column_int64(s.get(), 2);
    }
    return rc == SQLITE_DONE;
}

std::optional<SchoolRow> querySchool(sqlite3* db, const std::string& school) {
    Statement s = prepare(db, std::string("SELECT ") + kSchoolColumns + " WHERE school = ?");
    if (s == nullptr) return std::nullopt;
    bindText(s.get(), 1, school);
    // An absent school and a failed read both give nullopt, so callers cannot tell them apart.
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return schoolRow(s.get());
}

std::optional<std::string> querySchoolOfReport(sqlite3* db, long long id) {
    Statement s = prepare(db, "SELECT school FROM reports WHERE id = ?");
    if (s == nullptr) return std::nullopt;
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return text(s.get(), 0);
}

bool querySchoolDNS(sqlite3* db, const std::string& school, long long limit,
                    std::size_t prefixBytes, std::vector<DnsRow>& out) {
    Statement s = prepare(db, "SELECT " + field("first_dns", prefixBytes) +
                                  ", reports, ok, mismatch, failed, unknown FROM school_dns"
                                  " WHERE school = ? ORDER BY mismatch DESC, reports DESC,"
                                  " first_dns LIMIT ?");
    if (s == nullptr) return false;
    bindText(s.get(), 1, school);
    sqlite3_bind_int64(s.get(), 2, limit);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        DnsRow row;
        row.server = text(s.get(), 0);
        row.reports = sqlite3_column_int64(s.get(), 1);
        for (int v = 0; v < 4; ++v)
            row.verdicts[static_cast<std::size_t>(v)] = sqlite3_column_int64(s.get(), 2 + v);
        out.push_back(std::move(row));
    }
    return rc == SQLITE_DONE;
}

long long countSchoolDNS(sqlite3* db, const std::string& school) {
    Statement s = prepare(db, "SELECT count(*) FROM school_dns WHERE school = ?");
    if (s == nullptr) return -1;
    bindText(s.get(), 1, school);
    // count(*) yields a row even when nothing matches, so 0 means no name servers and -1 a failed
    // read.
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : -1;
}

bool querySchoolReports(sqlite3* db, const std::string& school, long long offset, long long limit,
                        std::size_t prefixBytes, std::vector<ReportRow>& out) {
    Statement s = prepare(db, reportColumns(prefixBytes, true) +
                                  "WHERE r.school = ? ORDER BY r.id DESC LIMIT ? OFFSET ?");
    if (s == nullptr) return false;
    bindText(s.get(), 1, school);
    sqlite3_bind_int64(s.get(), 2, limit);
    sqlite3_bind_int64(s.get(), 3, offset);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(reportRow(s.get()));
    return rc == SQLITE_DONE;
}

std::optional<ReportRow> queryReport(sqlite3* db, long long id, std::size_t prefixBytes) {
    Statement s = prepare(db, reportColumns(prefixBytes, false) + "WHERE r.id = ?");
    if (s == nullptr) return std::nullopt;
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return reportRow(s.get());
}

std::optional<std::string> queryRawBody(sqlite3* db, long long id) {
    Statement s = prepare(db, "SELECT raw_body FROM reports WHERE id = ?");
    if (s == nullptr) return std::nullopt;
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    // An empty body gives an empty string, a missing report nullopt.
    return text(s.get(), 0);
}

}  // namespace collector
