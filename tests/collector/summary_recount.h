// The rows per school group (school_totals) and per day and carrier (day_totals) beside the
// same figures counted from the reports, in SQL both engines run: pairs of (stored, recount)
// statements. day: the SQL of a report's day from r.received_at; windowFirst: the flag
// window's first day.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace collector_test {

inline std::vector<std::pair<std::string, std::string>> groupRowRecounts(
    const std::string& day, const std::string& windowFirst) {
    const std::string facts =
        " FROM report_facts f JOIN reports r ON r.id = f.id"
        " JOIN school_names n ON n.id = f.name_id ";
    std::string sums, window, columns, windowColumns;
    for (int v = 0; v < 4; ++v) {
        const std::string is = "f.verdict = " + std::to_string(v);
        sums += "sum(CASE WHEN " + is + " THEN 1 ELSE 0 END) AS c" + std::to_string(v) + ", ";
        window += ", sum(CASE WHEN " + is + " AND " + day + " >= '" + windowFirst +
                  "' THEN 1 ELSE 0 END) AS w" + std::to_string(v);
        columns += "coalesce(a.c" + std::to_string(v) + ", 0), ";
        windowColumns += ", coalesce(a.w" + std::to_string(v) + ", 0)";
    }
    std::string daySums;
    for (int v = 0; v < 4; ++v)
        daySums += std::string(v ? ", " : "") + "sum(CASE WHEN f.verdict = " + std::to_string(v) +
                   " THEN 1 ELSE 0 END)";
    return {
        {"SELECT group_id, ok, mismatch, failed, unknown, last_at, newest_id, names, exits,"
         " w_ok, w_mismatch, w_failed, w_unknown FROM school_totals ORDER BY 1",
         "SELECT g.id, " + columns +
             "coalesce(a.last_at, ''), coalesce(a.newest, 0),"
             " (SELECT count(*) FROM school_names m WHERE m.group_id = g.id),"
             " (SELECT count(*) FROM school_exits e WHERE e.group_id = g.id)" +
             windowColumns + " FROM school_groups g LEFT JOIN (SELECT n.group_id, " + sums +
             "max(r.received_at) AS last_at, max(f.id) AS newest" + window + facts +
             "GROUP BY n.group_id) a ON a.group_id = g.id ORDER BY 1"},
        {"SELECT n FROM school_count", "SELECT count(*) FROM school_groups"},
        {"SELECT day, carrier, sum(ok), sum(mismatch), sum(failed), sum(unknown) FROM day_totals"
         " GROUP BY day, carrier ORDER BY 1, 2",
         "SELECT " + day + ", f.exit_carrier, " + daySums + facts + "GROUP BY 1, 2 ORDER BY 1, 2"},
    };
}

}  // namespace collector_test
