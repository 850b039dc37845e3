/*
 * Runs SQL on one SQLite handle through prepared statements that are compiled once and kept by
 * their text. A call finds or compiles its statement, binds the parameters, steps it to the end
 * and resets it for the next call. A failure is copied from the handle into the connection's error
 * and code. Read jobs share armed_, deadline_ and expired_ with the progress handler, which SQLite
 * calls during a query: beginRead sets them, the handler breaks off a late query, endRead disarms
 * it.
 */
#include "sqlite_connection.h"

namespace collector {

namespace {

// A read job's clock is looked at every this many virtual machine steps.
constexpr int kProgressSteps = 4000;

// Reports its failures to the connection that holds it in statements_, so it must not outlive
// owner_.
class SqliteStatement final : public SqlStatement {
  public:
    SqliteStatement(SqliteConnection& owner, Statement s) : owner_(owner), s_(std::move(s)) {}

    bool run(std::span<const SqlParam> params, SqlRows* out) override {
        int rc = bind(params);
        if (rc == SQLITE_OK) {
            // Steps on to SQLITE_DONE even when no rows are wanted, because finish counts nothing
            // else as success.
            while ((rc = sqlite3_step(s_.get())) == SQLITE_ROW) {
                if (out != nullptr) addRow(*out);
            }
        }
        return finish(rc);
    }

    bool runForId(std::span<const SqlParam> params, std::optional<long long>& id) override {
        id.reset();
        sqlite3_stmt* s = s_.get();
        int rc = bind(params);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                if (!id && sqlite3_column_count(s) > 0) id = sqlite3_column_int64(s, 0);
            }
        }
        // A statement without result columns, such as a plain INSERT, gives the handle's last
        // rowid. One with columns that matched no row leaves id empty and still succeeds, so a
        // lookup can tell not found from failed.
        if (rc == SQLITE_DONE && !id && sqlite3_column_count(s) == 0)
            id = sqlite3_last_insert_rowid(sqlite3_db_handle(s));
        return finish(rc);
    }

  private:
    int bind(std::span<const SqlParam> params) {
        sqlite3_stmt* s = s_.get();
        int rc = SQLITE_OK;
        for (std::size_t i = 0; rc == SQLITE_OK && i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const SqlParam& p = params[i];
            switch (p.kind) {
                case SqlParam::Kind::Null:
                    rc = sqlite3_bind_null(s, at);
                    break;
                case SqlParam::Kind::Int:
                    rc = sqlite3_bind_int64(s, at, p.number);
                    break;
                case SqlParam::Kind::Text:
                    rc = bindText(s, at, p.bytes);
                    break;
                case SqlParam::Kind::Blob:
                    // Not copied: the caller's bytes must stay until finish clears the bindings.
                    rc = sqlite3_bind_blob64(s, at, p.bytes.data(), p.bytes.size(), SQLITE_STATIC);
                    break;
            }
        }
        return rc;
    }

    void addRow(SqlRows& out) {
        sqlite3_stmt* s = s_.get();
        auto& row = out.rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            // columnText gives an empty view for both NULL and a zero-length value, so the type
            // has to decide.
            if (sqlite3_column_type(s, c) == SQLITE_NULL)
                row.emplace_back();
            else
                row.emplace_back(std::string(columnText(s, c)));
        }
    }

    bool finish(int rc) {
        const bool ok = rc == SQLITE_DONE;
        if (!ok) owner_.failed();
        resetStatement(s_.get());
        return ok;
    }

    SqliteConnection& owner_;
    Statement s_;
};

}  // namespace

SqliteConnection::SqliteConnection(Database db, bool readJobs)
    : SqlConnection(kSqliteDialect), db_(std::move(db)) {
    if (readJobs && db_ != nullptr)
        sqlite3_progress_handler(db_.get(), kProgressSteps, onProgress, this);
}

SqliteConnection::~SqliteConnection() {
    // The statements go before the handle that holds them.
    statements_.clear();
}

int SqliteConnection::onProgress(void* self) noexcept {
    auto* c = static_cast<SqliteConnection*>(self);
    if (!c->armed_ || std::chrono::steady_clock::now() < c->deadline_) return 0;
    // The query then ends with SQLITE_INTERRUPT; this flag lets timedOut tell that from other
    // failures.
    c->expired_ = true;
    return 1;  // interrupts the query
}

void SqliteConnection::failed() {
    error = sqlite3_errmsg(db_.get());
    code = std::to_string(sqlite3_extended_errcode(db_.get()));
}

void SqliteConnection::forgetStatements() {
    statements_.clear();
}

SqlStatement* SqliteConnection::statement(std::string_view sql, std::span<const SqlParam>) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second.get();
    Statement s = prepare(db_.get(), sql, SQLITE_PREPARE_PERSISTENT);
    if (!s) {
        failed();
        return nullptr;
    }
    auto made = std::make_unique<SqliteStatement>(*this, std::move(s));
    // The map holds pointers, so raw stays good when it rehashes, until forgetStatements.
    SqlStatement* raw = made.get();
    statements_.emplace(std::string(sql), std::move(made));
    return raw;
}

bool SqliteConnection::runEach(std::string_view sql, std::span<const SqlParam> flat,
                               std::size_t width, std::vector<SqlRows>* out) {
    // 30 values at width 10 make 3 runs; the test for 0 avoids dividing by it.
    const std::size_t runs = width == 0 ? 0 : flat.size() / width;
    if (out != nullptr) out->assign(runs, SqlRows{});
    if (runs == 0) return true;
    SqlStatement* s = statement(sql, flat.first(width));
    if (s == nullptr) return false;
    for (std::size_t i = 0; i < runs; ++i) {
        // Stops at the first failure; undoing the earlier runs is left to the caller's
        // transaction.
        if (!s->run(flat.subspan(i * width, width), out != nullptr ? &(*out)[i] : nullptr))
            return false;
    }
    return true;
}

bool SqliteConnection::script(const char* sql) {
    if (exec(db_.get(), sql)) return true;
    failed();
    return false;
}

bool SqliteConnection::commit() {
    return script("COMMIT");
}

bool SqliteConnection::inTransaction() {
    return sqlite3_get_autocommit(db_.get()) == 0;
}

// Each statement of a job is its own read transaction: nothing to begin; the clock is armed.
bool SqliteConnection::beginRead(std::chrono::milliseconds limit) {
    expired_ = false;
    // A limit of zero or less means no limit.
    armed_ = limit.count() > 0;
    deadline_ = std::chrono::steady_clock::now() + limit;
    return true;
}

void SqliteConnection::endRead() {
    armed_ = false;
}

bool SqliteConnection::diskFull() const {
    // The low byte of an extended code is its primary code. This asks the handle about its latest
    // call, not the saved code.
    return (sqlite3_extended_errcode(db_.get()) & 0xff) == SQLITE_FULL;
}

}  // namespace collector
