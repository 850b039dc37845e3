// Owners for SQLite's C handles, and the few calls every store file makes on them.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string_view>

namespace collector {

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

inline bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Null when the statement does not compile (or there is no database). flags:
// SQLITE_PREPARE_PERSISTENT for statements kept for the connection's life.
inline Statement prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) {
    sqlite3_stmt* raw = nullptr;
    if (db == nullptr || sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags,
                                            &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

// A column's bytes as stored, valid until the next step or reset.
inline std::string_view columnText(sqlite3_stmt* s, int i) {
    const auto* text = static_cast<const char*>(sqlite3_column_blob(s, i));
    return text == nullptr
               ? std::string_view()
               : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// SQLITE_STATIC by default: the text must outlive the step (the statement is reset after it).
inline int bindText(sqlite3_stmt* s, int i, std::string_view text,
                    sqlite3_destructor_type lifetime = SQLITE_STATIC) {
    return sqlite3_bind_text64(s, i, text.data(), text.size(), lifetime, SQLITE_UTF8);
}

// Ready for the next use, its bindings let go.
inline void resetStatement(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// One step of a statement that returns no rows, then reset.
inline bool stepDone(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    resetStatement(s);
    return rc == SQLITE_DONE;
}

}  // namespace collector
