#include "postgres_connection.h"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace collector {

namespace {

// The types libpq is told, so that texts and bytes go in binary form (their bytes as they are,
// no terminating zero needed) and integers as decimal text.
constexpr Oid kInt8 = 20, kText = 25, kBytea = 17;

// SQLSTATEs: disk_full; query_canceled (statement_timeout).
constexpr std::string_view kDiskFull = "53100";
constexpr std::string_view kQueryCanceled = "57014";

// libpq's view of one run's parameters; numbers keeps the decimal texts alive.
struct PgParams {
    std::vector<std::string> numbers;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
};

void pgParams(std::span<const SqlParam> params, PgParams& out) {
    out.numbers.assign(params.size(), std::string());
    out.values.assign(params.size(), nullptr);
    out.lengths.assign(params.size(), 0);
    out.formats.assign(params.size(), 1);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam& p = params[i];
        if (p.kind == SqlParam::Kind::Int) {
            out.numbers[i] = std::to_string(p.number);
            out.values[i] = out.numbers[i].c_str();
            out.formats[i] = 0;
        } else if (p.kind != SqlParam::Kind::Null) {
            // A zero-length value must still not be null.
            out.values[i] = p.bytes.data() != nullptr ? p.bytes.data() : "";
            out.lengths[i] = static_cast<int>(p.bytes.size());
        }
    }
}

void pgRows(const PGresult* r, SqlRows& out) {
    const int columns = PQnfields(r);
    for (int i = 0; i < PQntuples(r); ++i) {
        auto& row = out.rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(r, i, c)) {
                row.emplace_back();
                continue;
            }
            const char* value = PQgetvalue(r, i, c);
            if (PQftype(r, c) != kBytea) {
                row.emplace_back(
                    std::string(value, static_cast<std::size_t>(PQgetlength(r, i, c))));
                continue;
            }
            std::size_t length = 0;
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
            row.emplace_back(bytes != nullptr
                                 ? std::string(reinterpret_cast<const char*>(bytes), length)
                                 : std::string());
            PQfreemem(bytes);
        }
    }
}

// A statement prepared under its name on the session, or (name empty: a pooler in front, which
// may give each transaction another session) its text and types, sent whole with each run.
class PostgresStatement final : public SqlStatement {
  public:
    PostgresStatement(PostgresConnection& owner, std::string name, std::string text,
                      std::vector<Oid> types)
        : owner_(owner), name_(std::move(name)), text_(std::move(text)), types_(std::move(types)) {}

    const std::string& name() const { return name_; }
    const std::string& text() const { return text_; }
    const std::vector<Oid>& types() const { return types_; }

    bool run(std::span<const SqlParam> params, SqlRows* out) override {
        PgResult r = exec(params);
        if (r == nullptr) return false;
        if (out != nullptr) pgRows(r.get(), *out);
        return true;
    }

    bool runForId(std::span<const SqlParam> params, std::optional<long long>& id) override {
        id.reset();
        PgResult r = exec(params);
        if (r == nullptr) return false;
        if (PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) {
            const char* v = PQgetvalue(r.get(), 0, 0);
            long long n = 0;
            std::from_chars(v, v + PQgetlength(r.get(), 0, 0), n);
            id = n;
        }
        return true;
    }

  private:
    PgResult exec(std::span<const SqlParam> params) {
        pgParams(params, p_);
        const int n = static_cast<int>(params.size());
        PgResult r(name_.empty() ? PQexecParams(owner_.handle(), text_.c_str(), n, types_.data(),
                                                p_.values.data(), p_.lengths.data(),
                                                p_.formats.data(), 0)
                                 : PQexecPrepared(owner_.handle(), name_.c_str(), n,
                                                  p_.values.data(), p_.lengths.data(),
                                                  p_.formats.data(), 0));
        if (resultOk(r.get())) return r;
        owner_.failed(r.get());
        return nullptr;
    }

    PostgresConnection& owner_;
    std::string name_, text_;
    std::vector<Oid> types_;
    PgParams p_;
};

// Reads one result of the pipeline to its end; false (recorded) when it failed.
bool pgTake(PostgresConnection& c, bool ok, std::vector<SqlRows>* out, std::size_t i) {
    for (;;) {
        PgResult r(PQgetResult(c.handle()));
        if (r == nullptr) return ok;
        if (!ok || PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) {
            ok = false;
            continue;
        }
        if (!resultOk(r.get())) {
            c.failed(r.get());
            ok = false;
            continue;
        }
        if (out != nullptr) pgRows(r.get(), (*out)[i]);
    }
}

// Runs per round trip. The server's results (a row or none each) for one chunk fit in any
// socket buffer, so the server never blocks on writing them while the client still sends, which
// would stall both on a blocking connection.
constexpr std::size_t kPipelineChunk = 256;

// Sends runs [from, to) and a sync, then reads their results in order. After a failure the
// server skips the rest up to the sync; their results are read and dropped. A statement
// without a name is prepared unnamed at the chunk's start: one parse for the chunk, on the one
// session a pooler keeps up to the sync.
bool pgChunk(PostgresConnection& c, const PostgresStatement& s, std::span<const SqlParam> flat,
             std::size_t width, std::size_t from, std::size_t to, std::vector<SqlRows>* out) {
    PGconn* conn = c.handle();
    const bool unnamed = s.name().empty();
    bool sent = !unnamed || PQsendPrepare(conn, "", s.text().c_str(), static_cast<int>(width),
                                          s.types().data()) == 1;
    std::size_t queued = from;
    PgParams p;
    for (; sent && queued < to; ++queued) {
        pgParams(flat.subspan(queued * width, width), p);
        if (PQsendQueryPrepared(conn, s.name().c_str(), static_cast<int>(width), p.values.data(),
                                p.lengths.data(), p.formats.data(), 0) != 1) {
            sent = false;
            break;
        }
    }
    if (sent) sent = PQpipelineSync(conn) == 1;
    if (!sent) c.failed(nullptr);
    bool ok = sent;
    if (sent && unnamed) ok = pgTake(c, ok, nullptr, 0);
    // Each run's result ends with a null; the sync's result ends the chunk.
    for (std::size_t i = from; i < queued; ++i) ok = pgTake(c, ok, out, i);
    if (sent) {
        for (;;) {
            PgResult r(PQgetResult(conn));
            if (r == nullptr || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
        }
    }
    return ok;
}

}  // namespace

namespace {
std::atomic<bool> poolerInFront{false};
}  // namespace

void usePostgresPooler(bool inFront) {
    poolerInFront = inFront;
}

bool postgresPooler() {
    return poolerInFront;
}

PostgresConnection::PostgresConnection(PgConnection conn)
    : SqlConnection(kPostgresDialect), conn_(std::move(conn)), pooled_(poolerInFront) {}

PostgresConnection::~PostgresConnection() = default;

void PostgresConnection::failed(const PGresult* r) {
    const char* message = r != nullptr ? PQresultErrorMessage(r) : "";
    error = message != nullptr && *message != '\0' ? message : PQerrorMessage(conn_.get());
    while (!error.empty() && error.back() == '\n') error.pop_back();
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    code = state != nullptr ? state : "";
}

SqlStatement* PostgresConnection::statement(std::string_view sql,
                                            std::span<const SqlParam> params) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second.get();
    std::vector<Oid> types(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam::Kind k = params[i].kind;
        types[i] = k == SqlParam::Kind::Int    ? kInt8
                   : k == SqlParam::Kind::Text ? kText
                   : k == SqlParam::Kind::Blob ? kBytea
                                               : 0;
    }
    // Names unique in the process: another connection object on the same session never
    // meets them.
    static std::atomic<unsigned long long> counter{0};
    std::string text = postgresParameters(sql);
    std::string name;
    if (!pooled_) {
        name = "nc" + std::to_string(++counter);
        PgResult r(PQprepare(conn_.get(), name.c_str(), text.c_str(),
                             static_cast<int>(params.size()), types.data()));
        if (!resultOk(r.get())) {
            failed(r.get());
            return nullptr;
        }
    }
    auto made = std::make_unique<PostgresStatement>(*this, std::move(name), std::move(text),
                                                    std::move(types));
    SqlStatement* raw = made.get();
    statements_.emplace(std::string(sql), std::move(made));
    return raw;
}

// A sync inside an explicit transaction does not end it: the chunks share the caller's.
bool PostgresConnection::runEach(std::string_view sql, std::span<const SqlParam> flat,
                                 std::size_t width, std::vector<SqlRows>* out) {
    const std::size_t runs = width == 0 ? 0 : flat.size() / width;
    if (out != nullptr) out->assign(runs, SqlRows{});
    if (runs == 0) return true;
    auto* s = static_cast<PostgresStatement*>(statement(sql, flat.first(width)));
    if (s == nullptr) return false;
    if (PQenterPipelineMode(conn_.get()) != 1) {
        failed(nullptr);
        return false;
    }
    bool ok = true;
    for (std::size_t from = 0; ok && from < runs; from += kPipelineChunk)
        ok = pgChunk(*this, *s, flat, width, from, std::min(runs, from + kPipelineChunk), out);
    if (PQexitPipelineMode(conn_.get()) != 1) {
        // Results are still owed (the server went away mid-chunk): left so, the connection
        // would stay in pipeline mode and refuse every later statement, so it is opened afresh
        // (or found down, and opened at its next use).
        if (ok) failed(nullptr);
        reopen();
        ok = false;
    }
    return ok;
}

bool PostgresConnection::script(const char* sql) {
    PgResult r(PQexec(conn_.get(), sql));
    if (resultOk(r.get())) return true;
    failed(r.get());
    return false;
}

bool PostgresConnection::commit() {
    // A transaction that failed earlier answers COMMIT with ROLLBACK, not an error.
    PgResult r(PQexec(conn_.get(), "COMMIT"));
    if (resultOk(r.get()) && std::string_view(PQcmdStatus(r.get())) == "COMMIT") return true;
    failed(r.get());
    if (error.empty()) error = "the transaction was rolled back";
    return false;
}

bool PostgresConnection::inTransaction() {
    return PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

bool PostgresConnection::connected() {
    return PQstatus(conn_.get()) == CONNECTION_OK;
}

bool PostgresConnection::alive() {
    // A connection the server closed while it sat idle still looks open until it is read:
    // reading what is waiting finds out without a round trip. The first read takes the
    // server's goodbye (an error message), the second the end of the stream after it; on a
    // sound connection both find nothing.
    for (int i = 0; i < 2 && PQconsumeInput(conn_.get()) == 1;) ++i;
    return connected();
}

bool PostgresConnection::reopen() {
    // The statements prepared on the old session are gone with it.
    statements_.clear();
    PQreset(conn_.get());
    return connected();
}

bool PostgresConnection::openRead(std::chrono::milliseconds limit) {
    if (!connected() && !reopen()) return false;
    if (!script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return false;
    if (limit.count() > 0) {
        const std::string set = "SET LOCAL statement_timeout = " + std::to_string(limit.count());
        if (!script(set.c_str())) {
            script("ROLLBACK");
            return false;
        }
    }
    return true;
}

// One read-only transaction at one snapshot, each statement held to the limit. A connection
// the server ended while it sat idle still looks open until it is used: the BEGIN finds it
// closed, and one new connection is tried before the job is given none.
bool PostgresConnection::beginRead(std::chrono::milliseconds limit) {
    if (!openRead(limit) && (connected() || !openRead(limit))) return false;
    code.clear();
    return true;
}

void PostgresConnection::endRead() {
    // Nothing was written: the end of the transaction only lets its snapshot go.
    script("ROLLBACK");
}

bool PostgresConnection::timedOut() const {
    return code == kQueryCanceled;
}

bool PostgresConnection::diskFull() const {
    return code == kDiskFull;
}

// Class 08 (connection exception), 57P01-57P03 (admin_shutdown, crash_shutdown,
// cannot_connect_now): the server lost, going down or not yet up.
bool PostgresConnection::unavailable() const {
    return PQstatus(conn_.get()) != CONNECTION_OK || code.starts_with("08") || code == "57P01" ||
           code == "57P02" || code == "57P03";
}

}  // namespace collector
