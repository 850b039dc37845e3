// The audit log's rows in the store: who (the account, or "" when none signed in), when (UTC
// text as reports are stamped, "YYYY-MM-DDTHH:MM:SS.mmmZ"), from where (the client's address), what (an action word) and a detail. Failed
// logins are aggregated: one row per client and window, whose count goes up (audit_trail.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sql_connection.h"

namespace collector {

struct AuditEntry {
    std::string at;
    std::string account;
    std::string client;
    std::string action;
    std::string detail;
    long long count = 1;
    long long id = 0;  // as read back
};

// Adds entry; with a bucket (a text naming the client and window of an aggregated action),
// counts the bucket's row up instead once it exists.
bool recordAudit(SqlConnection& db, const AuditEntry& entry, const std::string& bucket = "");

// Deletes the rows older than keepDays before now (Unix seconds).
bool sweepAudit(SqlConnection& db, int keepDays, std::int64_t now);

// Unix seconds as the stored UTC text.
std::string utcTextOf(std::int64_t seconds);

struct AuditFilter {
    std::string account;  // exact; "" any
    std::string action;   // exact; "" any
    std::string from, to;           // [from, to) as stored UTC texts; "" open
    long long beforeId = 0;         // the next page: rows older than this id; 0 from the newest
    int limit = 200;
};

// The newest rows first.
bool readAudit(SqlConnection& db, const AuditFilter& filter, std::vector<AuditEntry>& out);

}  // namespace collector
