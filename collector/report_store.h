// The reports database: one SQLite file with a `reports` table, written only through prepared
// statements.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>

#include "report_check.h"

namespace collector {

struct ReceivedReport {
    std::string receivedAt;  // UTC, ISO 8601 with milliseconds
    std::string peer;
    std::string_view rawBody;
    const CheckedReport* report = nullptr;
};

// Owns the connection and the insert statement; inserts from several request threads are
// serialised by the mutex.
struct ReportStore {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::mutex mutex;

    ReportStore() = default;
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;
    ~ReportStore();
};

// Opens (creating when missing) the database and its table. On failure returns false with the
// reason in error.
bool openStore(ReportStore& store, const std::string& path, std::string& error);

// Stores one report; false (with SQLite's message in error) when nothing was stored.
bool storeReport(ReportStore& store, const ReceivedReport& received, std::string& error);

// Finalises the statement and closes the connection; safe to call more than once.
void closeStore(ReportStore& store);

// The current time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcTimestamp();

}  // namespace collector
