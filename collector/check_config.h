// netcheck-collector check-config: every setting and every file the settings name, checked as
// a start would check them (by the start's own loader), without listening, writing the database
// or making any file, so that an operator can test a changed configuration before restarting or
// reloading the service.
#pragma once

#include <string>
#include <vector>

#include "ops/options.h"

namespace collector {

// Checks options; settingFaults are what the option parser found already. Prints what each
// file holds on stdout (the certificate's names and end, the prefix table's blocks per label)
// and every warning and fault on stderr, one line each. Returns the exit status: 0 when nothing
// is wrong, 1 otherwise.
int checkConfiguration(const Options& options, const std::vector<std::string>& settingFaults);

}  // namespace collector
