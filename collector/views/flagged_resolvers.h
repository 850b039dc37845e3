// How many resolvers the flag rule marks for fixing now, for the metrics: each school's first
// name server judged on its reports of the rule's window.
#pragma once

#include <sqlite3.h>

#include "flag_rule.h"

namespace collector {

// Counts the (school, first name server) pairs that judgeResolver flags on the window's ok and
// mismatch counts. Reads the diagnoses of the reports in the window (found through the reports'
// time index), not the whole table. False when a query fails.
bool countFlaggedResolvers(sqlite3* db, const FlagRule& rule, long long& flagged);

}  // namespace collector
