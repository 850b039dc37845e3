/*
 * Writes, ages out and pages the rows of audit_log through bound SQL parameters. Times are kept as
 * fixed-width UTC text, so comparing two of them as text also compares them as times; the sweep
 * and the from/to filter both rest on that.
 */
#include "audit_log.h"

#include <ctime>

namespace collector {

bool recordAudit(SqlConnection& db, const AuditEntry& entry, const std::string& bucket) {
    if (bucket.empty())
        return sqlRun(db,
                      "INSERT INTO audit_log (at, account, client, action, detail, count)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      {sqlText(entry.at), sqlText(entry.account), sqlText(entry.client),
                       sqlText(entry.action), sqlText(entry.detail), sqlInt(entry.count)});
    // The client, action and detail stay as the first insert wrote them, while at and account
    // follow the latest entry. A row with count 3 that meets an entry with count 1 ends at 4.
    return sqlRun(db,
                  "INSERT INTO audit_log (at, account, client, action, detail, count, bucket)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (bucket) DO UPDATE SET"
                  " count = audit_log.count + excluded.count, at = excluded.at,"
                  " account = excluded.account",
                  {sqlText(entry.at), sqlText(entry.account), sqlText(entry.client),
                   sqlText(entry.action), sqlText(entry.detail), sqlInt(entry.count),
                   sqlText(bucket)});
}

std::string utcTextOf(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

bool sweepAudit(SqlConnection& db, int keepDays, std::int64_t now) {
    // The cast comes before the multiplication because an int product would overflow from 24856
    // days on. A row stamped exactly at the cutoff stays.
    const std::string cutoff = utcTextOf(now - static_cast<std::int64_t>(keepDays) * 86400);
    return sqlRun(db, "DELETE FROM audit_log WHERE at < ?1", {sqlText(cutoff)});
}

bool readAudit(SqlConnection& db, const AuditFilter& filter, std::vector<AuditEntry>& out) {
    // One text for every filter: an empty or zero value leaves its condition open.
    static const std::string sql =
        "SELECT id, at, account, client, action, detail, count FROM audit_log"
        " WHERE (?1 = '' OR account = ?1) AND (?2 = '' OR action = ?2)"
        " AND (?3 = '' OR at >= ?3) AND (?4 = '' OR at < ?4) AND (?5 = 0 OR id < ?5)"
        " ORDER BY id DESC LIMIT ?6";
    SqlRows rows;
    if (!sqlRun(db, sql,
                {sqlText(filter.account), sqlText(filter.action), sqlText(filter.from),
                 sqlText(filter.to), sqlInt(filter.beforeId), sqlInt(filter.limit)},
                &rows))
        return false;
    // Reached only after the query succeeded, so a failed read leaves the caller's rows as they
    // were. The column numbers below follow the order of the SELECT list.
    out.clear();
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        AuditEntry e;
        e.id = sqlRowInt(rows, i, 0);
        e.at = sqlRowText(rows, i, 1);
        e.account = sqlRowText(rows, i, 2);
        e.client = sqlRowText(rows, i, 3);
        e.action = sqlRowText(rows, i, 4);
        e.detail = sqlRowText(rows, i, 5);
        e.count = sqlRowInt(rows, i, 6);
        out.push_back(std::move(e));
    }
    return true;
}

}  // namespace collector
