// Owners for libpq's C handles.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace collector {

struct FinishConnection {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ClearResult {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgConnection = std::unique_ptr<PGconn, FinishConnection>;
using PgResult = std::unique_ptr<PGresult, ClearResult>;

// Whether a result is a success (a command done, or rows).
inline bool resultOk(const PGresult* r) {
    const ExecStatusType s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

}  // namespace collector
