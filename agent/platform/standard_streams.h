// Standard input, output and error as descriptors 0, 1 and 2, also when the caller closed them.
#pragma once

#include <string_view>

namespace netcheck {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed. Called first in main:
// otherwise the next socket or pipe takes a closed number, and a later print to stdout, or a
// child's redirection of its standard streams, would land on it.
void openClosedStandardStreams();

// Writes text to standard output and flushes it, so that each line is seen as soon as the run
// reaches it. The one way the agent prints.
void print(std::string_view text);

}  // namespace netcheck
