// Bringing the stored facts of a database that cannot be judged anew whole at start (PostgreSQL,
// where several collectors share it and the summaries are only ever added to) up to what the
// writer now stores: each failed report's cause, and the first name server only where the probe
// asked it.
#pragma once

#include <string>

#include "sql_connection.h"

namespace collector {

// Inside the caller's transaction, in chunks of reports (bounded memory whatever the size):
// each report's cause read from its body; a report whose probe went through the system
// resolver moves, in report_facts and in the resolver summaries, from its first configured
// name server to the empty name (the system resolver, judged against no server).
// A body that does not read back as a report keeps its facts. false: a statement failed (the
// connection's error says why).
bool backfillFacts(SqlConnection& db);

}  // namespace collector
