// What PostgreSQL writes its own way (sql_connection.h, SqlDialect). Several collectors may
// write to one database at once: lookup rows are added with ON CONFLICT (two writers adding
// one name keep one row); a long text is matched through its digest, which the unique
// indexes hold.
#include "postgres_connection.h"

namespace collector {

const SqlDialect kPostgresDialect = {
    .name = "PostgreSQL",
    .beginWrite = "BEGIN",
    .bytesOpen = "convert_to(",
    .bytesClose = ", 'UTF8')",
    .lengthOpen = "octet_length(",
    .lengthClose = ")",
    .bytewise = " COLLATE \"C\"",
    .position = "strpos",
    .greatest = "GREATEST",
    .least = "LEAST",
    .findGroup = "SELECT id FROM school_groups WHERE hash = ?1 AND md5(key) = md5(?2) AND key = ?2",
    .addGroup =
        "INSERT INTO school_groups (hash, key, display) VALUES (?1, ?2, ?3)"
        " ON CONFLICT (hash, md5(key)) DO NOTHING RETURNING id",
    .findName =
        "SELECT id, group_id FROM school_names WHERE hash = ?1 AND md5(name) = md5(?2)"
        " AND name = ?2",
    .addName =
        "INSERT INTO school_names (hash, name, group_id) VALUES (?1, ?2, ?3)"
        " ON CONFLICT (hash, md5(name)) DO NOTHING RETURNING id, group_id",
    .findResolver =
        "SELECT id FROM resolvers WHERE hash = ?1 AND md5(address) = md5(?2) AND address = ?2",
    .addResolver =
        "INSERT INTO resolvers (hash, address) VALUES (?1, ?2)"
        " ON CONFLICT (hash, md5(address)) DO NOTHING RETURNING id",
    .findExit = "SELECT id FROM exits WHERE address = ?1",
    .addExit =
        "INSERT INTO exits (address) VALUES (?1) ON CONFLICT (address) DO NOTHING RETURNING id",
    .reportRow = nullptr,
    .factsRow = "INSERT INTO report_facts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    // Each report and its facts in one statement, which hands back the id for the summaries.
    // The first schema's columns stay '' as on SQLite.
    .reportAndFacts =
        "WITH r AS (INSERT INTO reports (received_at, peer, school, local_ip, public_ip,"
        " configured_dns, interfaces_info, routes, outbound_if, c4_result, raw_body, body)"
        " VALUES (?1, ?2, '', '', '', '', '', '', '', '', '', ?3) RETURNING id)"
        " INSERT INTO report_facts SELECT id, ?4, ?5, ?6, ?7, ?8, ?9 FROM r RETURNING id",
};

}  // namespace collector
